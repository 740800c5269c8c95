# quorvane-pam: reloads the unit files; on upgrade restarts a running daemon, unless the new
# version would not start on its configuration: then the running daemon keeps serving.
if [ -d /run/systemd/system ]; then
	systemctl --system daemon-reload >/dev/null 2>&1 || :
	if [ "$1" -ge 1 ]; then
		status=0
		problems=$(/usr/sbin/quorvane-pam -t -f /etc/pam_zentrok/qzx.ini 2>&1) || status=$?
		if [ "$status" -eq 1 ]; then
			printf '%s\n' "$problems" >&2
			echo "quorvane-pam: not restarted: the new version would not start on" \
				"/etc/pam_zentrok/qzx.ini; the running daemon keeps serving. Fix the problems" \
				"above, check with quorvane-pam -t, then run systemctl restart quorvane-pam." >&2
		else
			systemctl try-restart quorvane-pam.service >/dev/null 2>&1 || :
		fi
	fi
fi
