// The console's words for an image the upgrade refused before sending anything
// (LastUpgradeFailure().step == "image").
#pragma once

#include <string>

#include "upgrade.h"

// "failed step: image: REASON (first at address 0x..., line N of the HEX text); nothing
// was sent". The address and line appear when the refusal concerns one byte (sourceLine
// above 0).
std::string DescribeImageRefusal(const UpgradeFailure &failure);
