// The world of the PST attachment-action tests: the PST scan world with the
// documents folder the actions use, a folder for destinations and a Files
// component.
#pragma once

#include <filesystem>

#include "actions/files.h"
#include "tests/scan/pst_scan_fixture.h"

namespace vnex::actions::testing {

class PstActionsWorld : public scan::testing::PstScanWorld {
 protected:
  void SetUp() override {
    PstScanWorld::SetUp();
    std::filesystem::create_directories(mRoot / "home" / "Documents" / "Vantora");
    mOut = mRoot / "out";
    std::filesystem::create_directories(mOut);
    mFiles = automation::MakeRef<Files>();
  }
  void TearDown() override {
    mFiles.reset();
    PstScanWorld::TearDown();
  }

  std::filesystem::path mOut;  // a folder for destinations
  automation::Ref<Files> mFiles;
};

}  // namespace vnex::actions::testing
