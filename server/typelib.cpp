#include "server/typelib.h"

#include <zlib.h>

#include <cstdio>

#include "actions/files.h"
#include "directory/ex_account.h"
#include "directory/ex_accounts.h"
#include "directory/servers.h"
#include "scan/file.h"
#include "scan/folder.h"
#include "common/mod/version.h"

namespace vnex::server {

const automation::TypeLibrary& VnExchangeTypeLibrary() {
  static const automation::TypeLibrary lib = [] {
    automation::TypeLibrary l("VnExchange", std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor));
    l.Add(&scan::Folder::ClassDef());
    l.Add(&scan::File::ClassDef());
    l.Add(&actions::Files::ClassDef());
    l.Add(&directory::ExAccounts::ClassDef());
    l.Add(&directory::ExAccount::ClassDef());
    l.Add(&directory::Servers::ClassDef());
    l.Add(&scan::fStateInfo());
    l.Add(&scan::STARTPATH_TYPEInfo());
    return l;
  }();
  return lib;
}

std::string ClassIdOf(const std::string& className) {
  // Stable across builds: the identifiers name our classes, nothing more.
  std::string seed = "VnExchange." + className;
  uLong a = crc32(0, reinterpret_cast<const Bytef*>(seed.data()), static_cast<uInt>(seed.size()));
  uLong b = adler32(1, reinterpret_cast<const Bytef*>(seed.data()), static_cast<uInt>(seed.size()));
  uLong c = crc32(a, reinterpret_cast<const Bytef*>("class"), 5);
  char buf[48];
  std::snprintf(buf, sizeof buf, "{%08lX-%04lX-%04lX-%04lX-%08lX%04lX}", a & 0xFFFFFFFF, (b >> 16) & 0xFFFF,
                0x4000 | (b & 0x0FFF), 0x8000 | (c & 0x3FFF), c & 0xFFFFFFFF, (a ^ b) & 0xFFFF);
  return buf;
}

}  // namespace vnex::server
