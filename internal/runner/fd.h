#pragma once

#include "internal/base/exec.h"

namespace skeldrin::runner::detail {

using UniqueFd = base::UniqueFd;

}  // namespace skeldrin::runner::detail
