# quorvane-pam: reloads the unit files; on upgrade restarts a running daemon.
if [ -d /run/systemd/system ]; then
	systemctl --system daemon-reload >/dev/null 2>&1 || :
	if [ "$1" -ge 1 ]; then
		systemctl try-restart quorvane-pam.service >/dev/null 2>&1 || :
	fi
fi
