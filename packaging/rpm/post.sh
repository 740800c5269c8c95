# quorvane-pam: on first installation the units follow the system's preset policy (on EL,
# enable them with: systemctl enable --now quorvane-pam.socket quorvane-pam.service).
if [ "$1" -eq 1 ] && [ -d /run/systemd/system ]; then
	systemctl --system daemon-reload >/dev/null 2>&1 || :
	systemctl --no-reload preset quorvane-pam.socket quorvane-pam.service >/dev/null 2>&1 || :
fi
