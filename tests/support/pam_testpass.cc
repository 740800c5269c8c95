// A password step for the tests' PAM stacks, standing in for pam_unix where the tests cannot use
// the machine's own accounts: it asks for the password through the conversation
// (pam_get_authtok keeps it as PAM_AUTHTOK, as pam_unix leaves it), compares it with its
// `password=` option, and its credentials step succeeds as pam_unix's does. Stateless.
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int pam_sm_authenticate(pam_handle_t* pamh, int, int argc,
                                                               const char** argv) {
  const char* want = nullptr;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "password=", 9) == 0) want = argv[i] + 9;
  }
  const char* typed = nullptr;
  if (want == nullptr || pam_get_authtok(pamh, PAM_AUTHTOK, &typed, nullptr) != PAM_SUCCESS ||
      typed == nullptr) {
    return PAM_AUTH_ERR;
  }
  return std::strcmp(typed, want) == 0 ? PAM_SUCCESS : PAM_AUTH_ERR;
}

__attribute__((visibility("default"))) int pam_sm_setcred(pam_handle_t*, int, int, const char**) {
  return PAM_SUCCESS;
}

}  // extern "C"
