// A message being written as it crosses the bridge: ComposeData and the core's Compose carry the
// same eleven fields, so the two conversions are field for field and each other's inverse.
// Sending, the proposing reply and AI drafting use them as compose and drafts do.
#pragma once

#include <vector>

#include "bridge/records.h"
#include "core/base/model/compose.h"

namespace vorel::bridge {

ComposeData to_compose_data(model::Compose compose);
model::Compose to_core_compose(ComposeData data);
std::vector<ComposeData> to_compose_data(std::vector<model::Compose> composes);

}  // namespace vorel::bridge
