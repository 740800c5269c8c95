# quorvane-pam: on removal (not on upgrade) stops and disables the daemon and its sockets.
if [ "$1" -eq 0 ] && [ -d /run/systemd/system ]; then
	systemctl --no-reload disable --now quorvane-pam.service quorvane-pam.socket >/dev/null 2>&1 || :
fi
