/*
 * Raises the dataset framework's database errors: DatabaseErrorFmt fills in its pattern first and
 * passes the finished text to DatabaseError, which throws, so neither call comes back to its
 * caller.
 */
#include "platform/DbErrors.h"

#include "platform/Component.h"

namespace quill::platform {

EUpdateError::EUpdateError(std::u16string aMessage, std::u16string aContext, int32_t aErrorCode,
                           int32_t aPreviousError, std::exception_ptr aOriginalException)
    : EDatabaseError(std::move(aMessage)),
      fContext(std::move(aContext)),
      fErrorCode(aErrorCode),
      fPreviousError(aPreviousError),
      fOriginalException(std::move(aOriginalException))
{
}

void DatabaseError(std::u16string_view aMessage, const TComponent* aComponent)
{
  if (aComponent && !aComponent->Name().empty())
    throw EDatabaseError(Format(u"%s: %s", {aComponent->Name(), aMessage}));
  // Without a component, or with an unnamed one, the text goes out as it stands.
  throw EDatabaseError(std::u16string(aMessage));
}

void DatabaseErrorFmt(std::u16string_view aFormat, std::initializer_list<TVarRec> aArgs,
                      const TComponent* aComponent)
{
  DatabaseError(Format(aFormat, aArgs), aComponent);
}

}  // namespace quill::platform
