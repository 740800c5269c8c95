# quorvane-pam: creates the shared key file when there is none (a random key, root's only;
# an existing one is never replaced). On first installation the units follow the system's
# preset policy (on EL, enable them with: systemctl enable --now quorvane-pam.socket
# quorvane-pam.service).
key=/opt/qzx_pam_zentrok/key
if [ ! -e "$key" ] && [ ! -L "$key" ]; then
	(
		umask 077
		tmp=$(mktemp "$key.XXXXXX") &&
			od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$tmp" &&
			echo >>"$tmp" &&
			mv "$tmp" "$key"
	) || :
fi
if [ "$1" -eq 1 ] && [ -d /run/systemd/system ]; then
	systemctl --system daemon-reload >/dev/null 2>&1 || :
	systemctl --no-reload preset quorvane-pam.socket quorvane-pam-admin.socket quorvane-pam.service >/dev/null 2>&1 || :
fi
