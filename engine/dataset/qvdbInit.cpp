/*
 * Both functions just forward to the matching start-up and shutdown call of qvdbConversion.
 */
#include "engine/dataset/qvdbInit.h"

#include "engine/dataset/qvdbConversion.h"

namespace quill {

void InitializeDataset()
{
  qvdbConversionInitialize();
}

void FinalizeDataset()
{
  qvdbConversionFinalize();
}

}  // namespace quill
