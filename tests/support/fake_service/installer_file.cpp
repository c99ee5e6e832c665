/*
 * Makes repeatable filler for a fake installer and registers it with the fake community under a
 * route, taking the digest before the bytes are moved away.
 */
#include "tests/support/fake_service/installer_file.h"

namespace tavro::test {

std::string installer_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  // A size of 0 stays empty and a size of 1 gets just "M", so the length never changes.
  bytes.replace(0, std::min<std::size_t>(size, 2), std::string("MZ").substr(0, std::min<std::size_t>(size, 2)));
  return bytes;
}

std::string serve_installer(FakeCommunity& fake, std::string_view route, std::size_t size) {
  std::string bytes = installer_bytes(size);
  std::string digest = sha256_hex(bytes);
  fake.serve_file(route, std::move(bytes), "application/x-msdownload");
  return digest;
}

}  // namespace tavro::test
