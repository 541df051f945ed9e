/*
 * Builds an access list with a single entry for the user running the process, and turns system
 * error codes into text. The constructor reads the user's SID from the process token, sizes and
 * fills the list, then links attributes_ to descriptor_ and descriptor_ to acl_. Those links are
 * pointers into the object itself, so it must stay alive while its attributes are in use.
 */
#include "os/security_win32.hpp"

// After windows.h, which it builds on.
#include <aclapi.h>

#include "vorq/errors.hpp"

namespace kov::proglibs::vorq::detail {

std::string SystemErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  // "Access is denied.\r\n" becomes "Access is denied", ready to end a longer message.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(error) : out;
}

OwnerOnly::OwnerOnly(bool folder, DWORD access) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) Fail("OpenProcessToken");
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call only reports the size needed. Rounding up, 44 bytes take 12 DWORDs; the extra
  // one keeps the buffer non-empty even for size 0.
  user_.resize(size / sizeof(DWORD) + 1);
  const BOOL known = ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  // Saved at once, because CloseHandle may overwrite the last error.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!known) Fail("GetTokenInformation", error);
  const PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  // The entry's struct already counts the SID's first DWORD, so one is subtracted; the rest rounds
  // up to a multiple of 4. A 28-byte SID gives 8 + 12 - 4 + 28 = 44.
  const DWORD aclSize =
      (sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid) + 3) & ~3u;
  acl_.resize(aclSize / sizeof(DWORD));
  const DWORD inheritance = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
  if (!::InitializeAcl(Acl(), aclSize, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(Acl(), ACL_REVISION, inheritance, access, sid)) {
    Fail("AddAccessAllowedAceEx");
  }
  if (!::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, Acl(), FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    Fail("SetSecurityDescriptorDacl");
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
}

DWORD OwnerOnly::ApplyTo(HANDLE file) {
  return ::SetSecurityInfo(file, SE_FILE_OBJECT,
                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, Acl(), nullptr);
}

void OwnerOnly::Fail(const char* call, DWORD error) {
  // The default error argument is evaluated at the call, before building this text can change it.
  throw Error(std::string("cannot make an access list for the runtime's files: ") + call + ": " +
              SystemErrorText(error));
}

}  // namespace kov::proglibs::vorq::detail
