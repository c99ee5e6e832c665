/*
 * Tells the Windows TeamSpeak 3 client from its look-alikes by file name, once the file is known
 * to exist, and gives known wrong choices advice of their own.
 */
#include "launcher/teamspeak/teamspeak_exe.h"

#include <filesystem>

#include "common/text/text.h"
#include "common/text/unicode.h"
#include "launcher/platform/files.h"

namespace tavro::teamspeak {

Status check_teamspeak_exe(const std::string& path) {
  if (!platform::is_existing_file(path)) return Error(path + " doesn't exist");
  // Lowercased, so "TS3Client_Win64.EXE" is accepted too; the last path component decides,
  // whatever the folders are called.
  std::string name = text::unicode_lower(text::utf8_lossy(std::filesystem::path(path).filename().native()));
  if (name == "ts3client_win64.exe" || name == "ts3client_win32.exe") return {};
  // A prefix test, so any suffix, such as an architecture, still gets the Linux advice.
  if (name.starts_with("ts3client_linux") || name == "ts3client_runscript.sh")
    return Error(path +
                 " is the Linux TeamSpeak 3, which can't load ACRE2's or TFAR's plugin; use the Windows "
                 "TeamSpeak 3 installed in Arma's Proton prefix (Install TeamSpeak does it for you)");
  if (name == "teamspeak.exe")
    return Error(path +
                 " is the newer TeamSpeak, which ACRE2 and TFAR don't support; choose TeamSpeak 3's "
                 "ts3client_win64.exe instead");
  return Error(path + " isn't the TeamSpeak 3 client; choose ts3client_win64.exe in the TeamSpeak 3 Client folder");
}

}  // namespace tavro::teamspeak
