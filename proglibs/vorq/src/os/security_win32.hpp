#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Windows security for what the runtime makes: access lists that keep other users out, and the
// system's error texts.
namespace kov::proglibs::vorq::detail {

// The system's text for an error code, without its trailing newline and full stop.
std::string SystemErrorText(DWORD error);

// An access list that lets the current user, and nobody else, do anything with what it is given
// to. It is protected: nothing that the folder above passes on is added to it, so the files of
// the runtime are private however that folder was set up.
class OwnerOnly {
 public:
  // For a folder the one entry is passed on to everything made inside it. `access`: what the user
  // may do, in the rights of the kind of object it is for (all a file's by default).
  explicit OwnerOnly(bool folder, DWORD access = FILE_ALL_ACCESS);
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  // For making a file, folder or other object with this list.
  SECURITY_ATTRIBUTES* Attributes() { return &attributes_; }

  // Gives an open file this list in place of the one it has; the system's error, or 0.
  DWORD ApplyTo(HANDLE file);

 private:
  [[noreturn]] static void Fail(const char* call, DWORD error = ::GetLastError());
  PACL Acl() { return reinterpret_cast<PACL>(acl_.data()); }

  std::vector<DWORD> user_;  // TOKEN_USER, which the list's entry points into
  std::vector<DWORD> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace kov::proglibs::vorq::detail
