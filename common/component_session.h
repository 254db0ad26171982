// The sessions the components of one apartment log on with (Folder, Files,
// ExAccounts). The server's apartments open them over the built-in providers;
// a test gives its apartment other options (a fault-injecting wrapper around
// the providers, a provider of its own) before it makes the components, in
// the way a database takes its environment through its options.
#pragma once

#include <memory>

#include "mapi/session.h"
#include "platform/base/result.h"

namespace vnex {

// A new logged-off session with the calling apartment's session options (of
// the thread itself when it has no apartment).
Result<std::shared_ptr<mapi::Session>> NewComponentSession();

// Sets the calling apartment's session options while it lives and puts the
// earlier ones back when it ends. Sessions made before keep their providers.
class ComponentSessionOptions {
 public:
  explicit ComponentSessionOptions(mapi::SessionOptions options);
  ~ComponentSessionOptions();
  ComponentSessionOptions(const ComponentSessionOptions&) = delete;
  ComponentSessionOptions& operator=(const ComponentSessionOptions&) = delete;

 private:
  mapi::SessionOptions mPrevious;
};

}  // namespace vnex
