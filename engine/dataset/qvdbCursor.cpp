/*
 * Passes state changes between a dataset and the database it uses, in both directions. Activation
 * first lets the dataset settle its database and then insists on one; a stop runs the inherited
 * stop and then closes the dataset. SetDatabase moves the mutual link only after both the dataset
 * and the cursor have passed their inactive checks.
 */
#include "engine/dataset/qvdbCursor.h"

#include "engine/dataset/qvdbDatabase.h"

namespace quill {

QV_IMPLEMENT_DATA_ACCESS_COMPONENT(TqvCursor, TqvDataAccessStateComponent)

TqvCursor::TqvCursor(platform::TComponent* aOwner, IqvCursorDataSet* aDataSet)
    : TqvDataAccessStateComponent(aOwner), fDataSet(aDataSet)
{
  platform::Assert(aDataSet != nullptr);
}

void TqvCursor::SetDatabase(TqvDatabase* aDatabase)
{
  if (aDatabase == fDatabase)
    return;
  CheckInactive();
  RemoveMutualLink(fDatabase);
  fDatabase = aDatabase;
  AddMutualLink(aDatabase);
}

void TqvCursor::CheckDatabase()
{
  if (!fDatabase)
    fDataSet->RaiseDataSetError(kCannotOpenDatabase);
}

void TqvCursor::CheckInactive()
{
  fDataSet->CheckInactiveFromCursor();
  TqvDataAccessStateComponent::CheckInactive();
}

void TqvCursor::LinkNotification(TqvComponent* aSender, int32_t aOperation, uint32_t aParam)
{
  if (aOperation == qvLinkDestroying && aSender && aSender == fDatabase) {
    // Deactivation comes before the pointer is cleared: DoStop closes the dataset, which can still
    // reach its database through this cursor.
    SetActive(false);
    fDatabase = nullptr;
  }
  TqvDataAccessStateComponent::LinkNotification(aSender, aOperation, aParam);
}

bool TqvCursor::DependsOn(TqvStateComponent* aOther)
{
  return (aOther && aOther == fDatabase) || TqvDataAccessStateComponent::DependsOn(aOther);
}

void TqvCursor::DoActivate()
{
  fDataSet->ResolveDatabaseFromAlias();
  CheckDatabase();
  TqvDataAccessStateComponent::DoActivate();
}

void TqvCursor::DoStop()
{
  TqvDataAccessStateComponent::DoStop();
  fDataSet->CloseFromCursor();
}

}  // namespace quill
