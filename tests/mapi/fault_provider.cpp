/*
 * Decorates a provider and the objects it hands out, so that chosen calls return an error and the
 * rest go to the wrapped object. A logon wraps the stores it yields, and the wrappers in turn wrap
 * the folders, messages and attachments they return, so one shared rule set follows a caller
 * through the object tree. A method with a fault of its own asks the rules first and reaches the
 * inner object only when none applies. Property faults act one step later: MapiObject returns a
 * source that decides by tag at each read.
 */
#include "tests/mapi/fault_provider.h"

#include <functional>
#include <optional>

#include "mapi/property_tags.h"

namespace vnex::mapi::testing {

namespace {

using automation::Variant;

// Filled once in WrapWithFaults and from then on reached only through a pointer to const, so the
// wrappers share one list without copying or locking it.
struct Rules {
  std::vector<FaultRule> rules;
  // The error of the first rule for `fault` whose target is empty or equals
  // the name `nameOf` gives; nothing when no rule applies.
  template <class NameFn>
  std::optional<Error> Check(Fault fault, NameFn&& nameOf) const {
    // Rules are tried in list order and the first match wins. With {FolderName, "", "a"} before
    // {FolderName, "Beta", "b"}, Beta fails with "a"; in the other order Beta gives "b" and the
    // other folders "a".
    for (const auto& r : rules) {
      if (r.fault != fault) continue;
      // The name is fetched only for a rule of the right fault with a target. A rule with an empty
      // target makes no such call, so it also applies to an object whose name cannot be read.
      if (!r.target.empty()) {
        Result<std::string> name = nameOf();
        // A name that fails to read counts as no match: its error is dropped and the search goes
        // on with the next rule.
        if (!name || *name != r.target) continue;
      }
      return MakeError(r.description, "vnex.mapi.fault");
    }
    return std::nullopt;
  }
  // Looks at the fault alone and ignores targets, so true means only that some object may fail,
  // not that the one at hand does.
  bool Any(Fault fault) const {
    for (const auto& r : rules) if (r.fault == fault) return true;
    return false;
  }
};
using RulesPtr = std::shared_ptr<const Rules>;

// Declared ahead of the classes because the wrappers create one another: a store gives folders,
// and a folder gives back its store. The definitions come after the classes, since make_shared
// needs the complete types.
std::shared_ptr<Store> WrapStore(std::shared_ptr<Store> inner, RulesPtr rules);
std::shared_ptr<Folder> WrapFolder(std::shared_ptr<Folder> inner, RulesPtr rules);
std::shared_ptr<Message> WrapMessage(std::shared_ptr<Message> inner, RulesPtr rules);
std::shared_ptr<Attachment> WrapAttachment(std::shared_ptr<Attachment> inner, RulesPtr rules);

// Presents an inner collection with its items wrapped as they are asked for. Nothing is wrapped in
// advance, and asking twice for one index gives two separate wrappers.
template <class T>
class WrappedSource : public CollectionSource<T> {
 public:
  using WrapFn = std::shared_ptr<T> (*)(std::shared_ptr<T>, RulesPtr);
  WrappedSource(Collection<T> inner, RulesPtr rules, WrapFn wrap)
      : mInner(std::move(inner)), mRules(std::move(rules)), mWrap(wrap) {}
  int32_t Count() const override { return mInner.Count(); }
  // The index goes through unchanged, so the inner collection's numbering and range checks hold.
  // Its error is returned as it is; only an item that was found gets wrapped.
  Result<std::shared_ptr<T>> Item(int32_t index) override {
    auto item = mInner.Item(index);
    if (!item) return item;
    return mWrap(*item, mRules);
  }
 private:
  Collection<T> mInner;
  RulesPtr mRules;
  WrapFn mWrap;
};

// A property source whose chosen tags fail.
class FaultyProps : public PropertySource {
 public:
  using CheckFn = std::function<std::optional<Error>(uint32_t)>;
  FaultyProps(std::shared_ptr<PropertySource> inner, CheckFn check)
      : mInner(std::move(inner)), mCheck(std::move(check)) {}
  // The check runs at each read and before the inner source, so a tag that fails is never asked of
  // the real object.
  Result<Variant> GetProperty(uint32_t tag) override {
    if (auto e = mCheck(tag)) return *e;
    return mInner->GetProperty(tag);
  }
 private:
  std::shared_ptr<PropertySource> mInner;
  CheckFn mCheck;
};

class FaultyStore : public Store {
 public:
  FaultyStore(std::shared_ptr<Store> inner, RulesPtr rules) : mInner(std::move(inner)), mRules(std::move(rules)) {}
  Result<int32_t> AttributeCode() override {
    if (auto e = Check(Fault::StoreAttributeCode)) return *e;
    return mInner->AttributeCode();
  }
  Result<std::string> Id() override {
    if (auto e = Check(Fault::StoreId)) return *e;
    return mInner->Id();
  }
  Result<std::string> Name() override {
    if (auto e = Check(Fault::StoreName)) return *e;
    return mInner->Name();
  }
  Result<std::shared_ptr<Folder>> RootFolder() override {
    if (auto e = Check(Fault::StoreRootFolder)) return *e;
    auto f = mInner->RootFolder();
    if (!f) return f;
    return WrapFolder(*f, mRules);
  }
  // The address entry is handed out unwrapped, so no rule reaches anything below it.
  Result<std::shared_ptr<AddressEntry>> Owner() override {
    if (auto e = Check(Fault::StoreOwner)) return *e;
    return mInner->Owner();
  }
  Result<std::shared_ptr<PropertySource>> MapiObject() override {
    auto o = mInner->MapiObject();
    // A failed lookup is returned as it is. So is the inner object when no StoreMessageSize rule
    // exists, which spares the extra layer; whether this store is the target is settled only when
    // the tag is read.
    if (!o || !mRules->Any(Fault::StoreMessageSize)) return o;
    // The lambda takes its own shared pointers and not `this`, because a caller may keep the
    // property source after dropping this wrapper.
    auto self = mInner;
    auto rules = mRules;
    return std::shared_ptr<PropertySource>(std::make_shared<FaultyProps>(*o, [self, rules](uint32_t tag) {
      if (tag != PR_MESSAGE_SIZE) return std::optional<Error>();
      return rules->Check(Fault::StoreMessageSize, [&] { return self->Name(); });
    }));
  }
  // A message opened by ID gets the same rules as one taken from a folder's list. The lookup
  // itself has no fault.
  Result<std::shared_ptr<Message>> MessageById(const std::string& id) override {
    auto m = mInner->MessageById(id);
    if (!m) return m;
    return WrapMessage(*m, mRules);
  }
 private:
  // The name must come from the inner store. Going through this class's Name() would make a
  // targeted StoreName rule call itself without end, and would hide the name from the other rules.
  std::optional<Error> Check(Fault f) { return mRules->Check(f, [&] { return mInner->Name(); }); }
  std::shared_ptr<Store> mInner;
  RulesPtr mRules;
};

class FaultyFolder : public Folder {
 public:
  FaultyFolder(std::shared_ptr<Folder> inner, RulesPtr rules) : mInner(std::move(inner)), mRules(std::move(rules)) {}
  Result<std::string> Id() override {
    if (auto e = Check(Fault::FolderId)) return *e;
    return mInner->Id();
  }
  Result<std::string> Name() override {
    if (auto e = Check(Fault::FolderName)) return *e;
    return mInner->Name();
  }
  // The fault fails the whole list, not single items. On success only the list is wrapped;
  // subfolders get their wrappers when they are indexed, so a deep tree costs nothing until it is
  // walked.
  Result<FolderList> Folders() override {
    if (auto e = Check(Fault::FolderFolders)) return *e;
    auto l = mInner->Folders();
    if (!l) return l;
    return FolderList(std::make_shared<WrappedSource<Folder>>(*l, mRules, &WrapFolder));
  }
  Result<MessageList> Messages() override {
    if (auto e = Check(Fault::FolderMessages)) return *e;
    auto l = mInner->Messages();
    if (!l) return l;
    return MessageList(std::make_shared<WrappedSource<Message>>(*l, mRules, &WrapMessage));
  }
  // Keeps the rules in force on the way up: the store comes back in a new wrapper, not the one the
  // folder was reached through. The return type is written in full because inside this class
  // `Store` names the method.
  Result<std::shared_ptr<vnex::mapi::Store>> Store() override {
    if (auto e = Check(Fault::FolderStore)) return *e;
    auto s = mInner->Store();
    if (!s) return s;
    return WrapStore(*s, mRules);
  }
  Result<std::shared_ptr<PropertySource>> MapiObject() override {
    auto o = mInner->MapiObject();
    if (!o) return o;
    auto self = mInner;
    auto rules = mRules;
    return std::shared_ptr<PropertySource>(std::make_shared<FaultyProps>(*o, [self, rules](uint32_t tag) {
      auto name = [&] { return self->Name(); };
      // Both date tags answer to one fault, so a single FolderDates rule fails either read.
      if (tag == PR_CREATION_TIME || tag == PR_LAST_MODIFICATION_TIME) return rules->Check(Fault::FolderDates, name);
      if (tag == PR_NT_SECURITY_DESCRIPTOR) return rules->Check(Fault::FolderDescriptor, name);
      return std::optional<Error>();
    }));
  }
 private:
  // Matches against the real folder name, so one rule can fail Beta's Name() while another still
  // finds Beta by name and fails its message list.
  std::optional<Error> Check(Fault f) { return mRules->Check(f, [&] { return mInner->Name(); }); }
  std::shared_ptr<Folder> mInner;
  RulesPtr mRules;
};

// Messages are matched by their real subject, so a targeted rule hits each message that shares
// that subject.
class FaultyMessage : public Message {
 public:
  FaultyMessage(std::shared_ptr<Message> inner, RulesPtr rules) : mInner(std::move(inner)), mRules(std::move(rules)) {}
  Result<std::string> Id() override {
    if (auto e = Check(Fault::MessageId)) return *e;
    return mInner->Id();
  }
  Result<std::string> Subject() override {
    if (auto e = Check(Fault::MessageSubject)) return *e;
    return mInner->Subject();
  }
  Result<int32_t> Size() override {
    if (auto e = Check(Fault::MessageSize)) return *e;
    return mInner->Size();
  }
  Result<automation::OleDate> TimeCreated() override {
    if (auto e = Check(Fault::MessageDates)) return *e;
    return mInner->TimeCreated();
  }
  Result<automation::OleDate> TimeLastModified() override {
    if (auto e = Check(Fault::MessageDates)) return *e;
    return mInner->TimeLastModified();
  }
  Result<std::string> SecondOwner() override {
    if (auto e = Check(Fault::MessageSecondOwner)) return *e;
    return mInner->SecondOwner();
  }
  Result<bool> AccessFlag() override {
    if (auto e = Check(Fault::MessageAccessFlag)) return *e;
    return mInner->AccessFlag();
  }
  Result<std::string> Text() override {
    if (auto e = Check(Fault::MessageText)) return *e;
    return mInner->Text();
  }
  // Writing has no fault: SetText here and Save below go straight to the inner message.
  Result<void> SetText(const std::string& t) override { return mInner->SetText(t); }
  Result<AttachmentList> Attachments() override {
    if (auto e = Check(Fault::MessageAttachments)) return *e;
    auto l = mInner->Attachments();
    if (!l) return l;
    // Adding goes to the real message; the listed items are wrapped.
    struct Adder : AttachmentList::Adder {
      AttachmentList inner;
      RulesPtr rules;
      // An attachment just added comes back wrapped, so the rules apply to it as they do to a
      // listed one. An error from the real list is passed on unchanged.
      Result<std::shared_ptr<Attachment>> Add(const std::string& p, int32_t t) override {
        auto a = inner.Add(p, t);
        if (!a) return a;
        return WrapAttachment(*a, rules);
      }
    };
    // The same inner list serves as item source and as target for adding. The adder holds its own
    // copy of the list handle and the rules pointer, as the returned list may outlive this message
    // wrapper.
    auto adder = std::make_shared<Adder>();
    adder->inner = *l;
    adder->rules = mRules;
    return AttachmentList(std::make_shared<WrappedSource<Attachment>>(*l, mRules, &WrapAttachment), adder);
  }
  Result<void> Save() override { return mInner->Save(); }
  Result<std::shared_ptr<PropertySource>> MapiObject() override {
    auto o = mInner->MapiObject();
    if (!o) return o;
    auto self = mInner;
    auto rules = mRules;
    return std::shared_ptr<PropertySource>(std::make_shared<FaultyProps>(*o, [self, rules](uint32_t tag) {
      if (tag != PR_NT_SECURITY_DESCRIPTOR) return std::optional<Error>();
      return rules->Check(Fault::MessageDescriptor, [&] { return self->Subject(); });
    }));
  }
 private:
  std::optional<Error> Check(Fault f) { return mRules->Check(f, [&] { return mInner->Subject(); }); }
  std::shared_ptr<Message> mInner;
  RulesPtr mRules;
};

// Rules match an attachment by FileName(), not by Name(), which has no fault and is passed
// through.
class FaultyAttachment : public Attachment {
 public:
  FaultyAttachment(std::shared_ptr<Attachment> inner, RulesPtr rules)
      : mInner(std::move(inner)), mRules(std::move(rules)) {}
  Result<std::string> Name() override { return mInner->Name(); }
  Result<std::string> FileName() override {
    if (auto e = Check(Fault::AttachmentFileName)) return *e;
    return mInner->FileName();
  }
  Result<int32_t> Size() override {
    if (auto e = Check(Fault::AttachmentSize)) return *e;
    return mInner->Size();
  }
  Result<void> Delete() override { return mInner->Delete(); }
  // On a fault the inner attachment is not called, so it writes nothing to `path`.
  Result<void> WriteToFile(const std::string& path) override {
    if (auto e = Check(Fault::AttachmentWrite)) return *e;
    return mInner->WriteToFile(path);
  }
  Result<std::shared_ptr<PropertySource>> MapiObject() override {
    auto o = mInner->MapiObject();
    if (!o) return o;
    auto self = mInner;
    auto rules = mRules;
    return std::shared_ptr<PropertySource>(std::make_shared<FaultyProps>(*o, [self, rules](uint32_t tag) {
      if (tag != PR_RECORD_KEY) return std::optional<Error>();
      return rules->Check(Fault::AttachmentRecordKey, [&] { return self->FileName(); });
    }));
  }
 private:
  std::optional<Error> Check(Fault f) { return mRules->Check(f, [&] { return mInner->FileName(); }); }
  std::shared_ptr<Attachment> mInner;
  RulesPtr mRules;
};

std::shared_ptr<Store> WrapStore(std::shared_ptr<Store> inner, RulesPtr rules) {
  return std::make_shared<FaultyStore>(std::move(inner), std::move(rules));
}
std::shared_ptr<Folder> WrapFolder(std::shared_ptr<Folder> inner, RulesPtr rules) {
  return std::make_shared<FaultyFolder>(std::move(inner), std::move(rules));
}
std::shared_ptr<Message> WrapMessage(std::shared_ptr<Message> inner, RulesPtr rules) {
  return std::make_shared<FaultyMessage>(std::move(inner), std::move(rules));
}
std::shared_ptr<Attachment> WrapAttachment(std::shared_ptr<Attachment> inner, RulesPtr rules) {
  return std::make_shared<FaultyAttachment>(std::move(inner), std::move(rules));
}

class FaultyProvider : public Provider {
 public:
  FaultyProvider(std::shared_ptr<Provider> inner, RulesPtr rules) : mInner(std::move(inner)), mRules(std::move(rules)) {}
  std::string_view Scheme() const override { return mInner->Scheme(); }
  Result<std::vector<std::shared_ptr<Store>>> OpenMailbox(std::string_view location, const std::string& account,
                                                          const std::string& serverName) override {
    // No store exists yet to take a name from, so a Logon rule is matched against the account:
    // target "jdoe" fails only that mailbox, and the inner provider is not called. OpenService
    // below matches the service name instead.
    if (auto e = mRules->Check(Fault::Logon, [&] { return Result<std::string>(account); })) return *e;
    return Wrap(mInner->OpenMailbox(location, account, serverName));
  }
  bool HandlesService(std::string_view name) const override { return mInner->HandlesService(name); }
  Result<std::vector<std::shared_ptr<Store>>> OpenService(const ServiceRecord& service) override {
    if (auto e = mRules->Check(Fault::Logon, [&] { return Result<std::string>(service.name); })) return *e;
    return Wrap(mInner->OpenService(service));
  }
  // Address lists are passed through unwrapped, and no rule applies to them.
  Result<std::shared_ptr<AddressList>> OpenAddressList(std::string_view location,
                                                       const std::string& serverName) override {
    return mInner->OpenAddressList(location, serverName);
  }
 private:
  // Replaces each store pointer in place, keeping the order. This is where the rules enter the
  // object tree; a failed logon passes through untouched.
  Result<std::vector<std::shared_ptr<Store>>> Wrap(Result<std::vector<std::shared_ptr<Store>>> stores) {
    if (!stores) return stores;
    for (auto& s : *stores) s = WrapStore(s, mRules);
    return stores;
  }
  std::shared_ptr<Provider> mInner;
  RulesPtr mRules;
};

}  // namespace

// The rules are set while the object is still mutable; handing it to the provider turns the
// pointer into one to const.
std::shared_ptr<Provider> WrapWithFaults(std::shared_ptr<Provider> inner, std::vector<FaultRule> rules) {
  auto shared = std::make_shared<Rules>();
  shared->rules = std::move(rules);
  return std::make_shared<FaultyProvider>(std::move(inner), std::move(shared));
}

ProviderList FaultyBuiltinProviders(std::vector<FaultRule> rules) {
  ProviderList out;
  // `rules` is copied for each provider on purpose: moving it would leave the providers after the
  // first without rules.
  for (auto& p : BuiltinProviders()) out.push_back(WrapWithFaults(p, rules));
  return out;
}

}  // namespace vnex::mapi::testing
