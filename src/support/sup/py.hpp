// The interpreter's own semantics, reached through the C API: every topic
// header of the support library's Python vocabulary at once.
#pragma once

#include "sup/attrs.hpp"
#include "sup/convert.hpp"
#include "sup/db.hpp"
#include "sup/digest.hpp"
#include "sup/errors.hpp"
#include "sup/json.hpp"
#include "sup/membership.hpp"
#include "sup/names.hpp"
#include "sup/numbers.hpp"
#include "sup/text.hpp"
#include "sup/time.hpp"
#include "sup/truth.hpp"
