// Start-up and shutdown of the dataset layer: the registration tables of
// the field-type mapping.
#pragma once

namespace quill {

void InitializeDataset();
void FinalizeDataset();

}  // namespace quill
