// The platform's registry of classes by name: a class registered here can be
// found again by its class name (ASCII letters compared without case), the
// way stored class names are turned back into classes. Registering the same
// class again does nothing; another class under a registered name is refused.
// The registry is process-wide and guarded, so lookups may come from any
// thread.
#pragma once

#include <string_view>

#include "platform/Streams.h"

namespace quill::platform {

// "Klasse %s nicht gefunden"
QV_DECLARE_EXCEPTION(EClassNotFound, EFilerError)

// Adds aClass under its class name; another class of that name raises
// EFilerError "Eine Klasse mit der Bezeichnung %s existiert bereits".
void RegisterClass(const TClass& aClass);
// Removes aClass; a class that is not registered is ignored.
void UnRegisterClass(const TClass& aClass);
// The class registered under aName, nullptr when none is.
const TClass* GetClass(std::u16string_view aName);
// The class registered under aName; raises EClassNotFound when none is.
const TClass& FindClass(std::u16string_view aName);

}  // namespace quill::platform
