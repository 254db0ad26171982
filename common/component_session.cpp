#include "common/component_session.h"

#include <utility>

#include "platform/automation/apartment.h"

namespace vnex {

namespace {

struct SessionOptionsSlot {
  mapi::SessionOptions options;  // empty providers: the built-in ones
};

mapi::SessionOptions& Current() {
  if (automation::Apartment* a = automation::Apartment::Current()) return a->Local<SessionOptionsSlot>().options;
  thread_local SessionOptionsSlot own;
  return own.options;
}

}  // namespace

Result<std::shared_ptr<mapi::Session>> NewComponentSession() { return mapi::CreateSession(Current()); }

ComponentSessionOptions::ComponentSessionOptions(mapi::SessionOptions options)
    : mPrevious(std::exchange(Current(), std::move(options))) {}

ComponentSessionOptions::~ComponentSessionOptions() { Current() = std::move(mPrevious); }

}  // namespace vnex
