#include "scan/file.h"

#include "platform/automation/dispatch.h"

namespace vnex::scan {

const automation::ClassInfo& File::ClassDef() {
  static const automation::ClassInfo info = [] {
    automation::ClassInfo c;
    c.name = "File";
    c.creatable = false;
    c.snapshot = true;  // records are read whole by report writers
    c.iface = automation::InterfaceBuilder<File>("_File")
                  .GetPut<&File::GetUID, &File::PutUID>("UID")
                  .GetPut<&File::GetOwner, &File::PutOwner>("Owner")
                  .GetPut<&File::GetOwner2, &File::PutOwner2>("Owner2")
                  .GetPut<&File::GetExt, &File::PutExt>("Ext")
                  .GetPut<&File::GetFilename, &File::PutFilename>("Filename")
                  .GetPut<&File::GetModified, &File::PutModified>("Modified")
                  .GetPut<&File::GetCreated, &File::PutCreated>("Created")
                  .GetPut<&File::GetLastAccess, &File::PutLastAccess>("LastAccess")
                  .GetPut<&File::GetSize, &File::PutSize>("Size")
                  .GetPut<&File::GetFileType, &File::PutFileType>("FileType")
                  .Build();
    // The report writers' hot path: every record of a scan goes out whole.
    c.readSnapshot = [](automation::Object& self, automation::SnapshotSink& out) {
      auto& f = static_cast<File&>(self);
      out.Str(f.UID);
      out.Str(f.Owner);
      out.Str(f.Owner2);
      out.Str(f.Ext);
      out.Str(f.Filename);
      out.Date(f.Modified);
      out.Date(f.Created);
      out.Date(f.LastAccess);
      out.Cy(f.Size);
      out.I2(f.FileType);
    };
    return c;
  }();
  return info;
}

}  // namespace vnex::scan
