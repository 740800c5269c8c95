# Build-time settings: every built-in constant and outside endpoint, written into one generated
# header. Packagers override them with -D on the cmake command line.
set(QV_PACKAGE_VERSION "6.5.5-1.el8" CACHE STRING "Package version reported to outside services")
set(QV_SIGNATURE_PREFIX "QvPam7Sig2026xK4" CACHE STRING "16-character module signature prefix")
set(QV_FALLBACK_SHARED_KEY "QvFallbackKey16c" CACHE STRING "Shared key used when the key file is unreadable")
set(QV_SENTRY_DSN "https://4f1c2a9d8e7b6a5c@errors.quorvane.example/17" CACHE STRING "Default error-reporting DSN")
set(QV_STATS_API_URL "https://stats.quorvane.example" CACHE STRING "Statistics API origin")
set(QV_OWN_IP_URL "https://ip.quorvane.example/" CACHE STRING "Own public address service")
set(QV_RBL_NAMESERVER "rbl-ns.quorvane.example:53" CACHE STRING "Default blocklist name server")
set(QV_RBL_ZONE "rbl.quorvane.example" CACHE STRING "Default blocklist zone")
set(QV_IDENTITY_FILE "/etc/quorvane/identity.json" CACHE STRING "Suite identity file")
set(QV_CONFIG_FILE "/etc/pam_zentrok/qzx.ini" CACHE STRING "Default configuration file")
set(QV_WATCHDOG_FILE "/opt/qzx_pam_zentrok/pam_zentrok.watch" CACHE STRING "Failure watchdog file")
set(QV_AGENT_BIN "/usr/bin/quorvane-agent" CACHE STRING "Suite agent command")
set(QV_VEXD_SOCKET "/var/run/brovikagent/iplist.sock" CACHE STRING "IP-list daemon socket")

string(LENGTH "${QV_SIGNATURE_PREFIX}" _qv_len)
if(NOT _qv_len EQUAL 16)
  message(FATAL_ERROR "QV_SIGNATURE_PREFIX must be 16 characters")
endif()
string(LENGTH "${QV_FALLBACK_SHARED_KEY}" _qv_len)
if(NOT _qv_len EQUAL 16)
  message(FATAL_ERROR "QV_FALLBACK_SHARED_KEY must be 16 characters")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_config.h.in
               ${PROJECT_BINARY_DIR}/generated/qv/build_config.h @ONLY)
