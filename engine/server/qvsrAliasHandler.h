// Aliases: names that stand for database folder paths. Sessions open
// databases by alias or by path; the server engine keeps its aliases in an
// alias handler component (by default a TqvSimpleAliasHandler of its own),
// which takes part in the component settings (setting "Aliases": every
// alias as name=path; in sorted order, e.g. "Data=/srv/a;Work=/srv/b;") and
// in the settings stream (block version 1, then a list of name and path
// pairs from the last alias to the first).
//
// Names compare without regard to letter case (ASCII). Every operation
// answers a code; only ReadSettings raises (15498 for another block
// version). One padlock per handler serializes the operations of every
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/qvllComponent.h"
#include "engine/foundation/qvllSync.h"

namespace quill {

// One alias as handed to callers.
class TqvAliasDescriptor : public TqvObject {
  QV_CLASS(TqvAliasDescriptor)
 public:
  TqvAliasDescriptor(std::u16string_view aAlias, std::u16string_view aPath) : fAlias(aAlias), fPath(aPath) {}
  const std::u16string& GetAlias() const noexcept { return fAlias; }
  const std::u16string& GetPath() const noexcept { return fPath; }

 private:
  std::u16string fAlias;
  std::u16string fPath;
};
using TqvAliasList = std::vector<std::unique_ptr<TqvAliasDescriptor>>;

// The path of one alias.
class TqvAliasItem : public TqvObject {
  QV_CLASS(TqvAliasItem)
 public:
  explicit TqvAliasItem(std::u16string_view aPath) : fPath(aPath) {}
  const std::u16string& GetPath() const noexcept { return fPath; }
  void SetPath(std::u16string_view aPath) { fPath = aPath; }

 private:
  std::u16string fPath;
};

class TqvBaseAliasHandler : public TqvComponent {
  QV_COMPONENT(TqvBaseAliasHandler)
 public:
  using TqvComponent::TqvComponent;

  virtual TqvErrorCode Clear() = 0;
  // 10009 for a name in use; with aCreatePath the folder is made with its
  // missing parents (9219 when that fails).
  virtual TqvErrorCode Add(std::u16string_view aAlias, std::u16string_view aPath, bool aCreatePath) = 0;
  // 10014 for an unknown alias.
  virtual TqvErrorCode Delete(std::u16string_view aAlias) = 0;
  // A new name (when not empty and spelled differently) and a new path
  // (when not empty; else the current one). A failed modify leaves the
  // alias as it was.
  virtual TqvErrorCode Modify(std::u16string_view aAlias, std::u16string_view aNewAlias,
                              std::u16string_view aNewPath, bool aCreatePath) = 0;
  // Appends one descriptor per alias, in sorted order.
  virtual TqvErrorCode GetList(TqvAliasList& aList) = 0;
  virtual TqvErrorCode GetPath(std::u16string_view aAlias, std::u16string& aPath) = 0;
};

class TqvSimpleAliasHandler : public TqvBaseAliasHandler {
  QV_COMPONENT(TqvSimpleAliasHandler)
 public:
  explicit TqvSimpleAliasHandler(platform::TComponent* aOwner = nullptr) : TqvBaseAliasHandler(aOwner) {}
  ~TqvSimpleAliasHandler() override;

  TqvErrorCode Clear() override;
  TqvErrorCode Add(std::u16string_view aAlias, std::u16string_view aPath, bool aCreatePath) override;
  TqvErrorCode Delete(std::u16string_view aAlias) override;
  TqvErrorCode Modify(std::u16string_view aAlias, std::u16string_view aNewAlias, std::u16string_view aNewPath,
                      bool aCreatePath) override;
  TqvErrorCode GetList(TqvAliasList& aList) override;
  TqvErrorCode GetPath(std::u16string_view aAlias, std::u16string& aPath) override;

  // "Aliases", kind 8. Applying warns of every alias whose folder does not
  // exist ("WARNING: Database folder for "<alias>" does not exist:
  // "<path>"" and CR LF) and adds it all the same; a name met twice keeps
  // its first path.
  void DefineSettings(TqvSettingList& aList) override;
  void ApplySettings(const TqvSettingValues& aSource) override;
  void SaveSettings(TqvSettingValues& aTarget) override;
  void WriteSettings(platform::TWriter& aWriter) override;
  void ReadSettings(platform::TReader& aReader) override;

 private:
  struct TNameLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const;
  };
  TqvErrorCode DoAdd(std::u16string_view aAlias, std::u16string_view aPath, bool aCreatePath);

  TqvPadlock fPadlock;
  std::map<std::u16string, std::unique_ptr<TqvAliasItem>, TNameLess> fAliases;
};

}  // namespace quill
