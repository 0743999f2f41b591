#pragma once

namespace lumora::test {

// While alive, the permission bits of files apply to the calling thread even
// when the tests run as root: the thread gives up the capabilities that let
// root read and write past them, and takes them back at the end.
class RespectFilePermissions {
 public:
  RespectFilePermissions();
  ~RespectFilePermissions();
  RespectFilePermissions(const RespectFilePermissions&) = delete;
  RespectFilePermissions& operator=(const RespectFilePermissions&) = delete;

  // False when the capabilities could not be dropped.
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  unsigned effective_[2] = {0, 0};
};

}  // namespace lumora::test
