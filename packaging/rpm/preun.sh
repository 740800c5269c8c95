# quorvane-pam: on removal (not on upgrade) refuses while a PAM file still names the module
# (every log-in through it would fail once the module is gone), then stops and disables the
# daemon and its sockets.
if [ "$1" -eq 0 ] && [ -d /etc/pam.d ]; then
	files=$(grep -ls '^[^#]*pam_quorvane\.so' /etc/pam.d/* 2>/dev/null || :)
	if [ -n "$files" ]; then
		echo "quorvane-pam: pam_quorvane.so is still used by:" $files >&2
		echo "quorvane-pam: remove it from these files first (see pam_quorvane(8), ROLLING BACK)" >&2
		exit 1
	fi
fi
if [ "$1" -eq 0 ] && [ -d /run/systemd/system ]; then
	systemctl --no-reload disable --now quorvane-pam.service quorvane-pam.socket quorvane-pam-admin.socket >/dev/null 2>&1 || :
fi
