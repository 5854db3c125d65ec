#pragma once

#include <string>
#include <vector>

#include "runtime/json.h"

namespace zolvik::test {

//! The contract between the pages and the program, as web/src/shared/contract.json states it.
const OrderedJson& page_contract();

//! What in `value` does not fit the contract's `type` (a command argument's kind, an event's payload,
//! the snapshot), one line each, naming the place as `where` and below.
std::vector<std::string> contract_problems(const OrderedJson& type, const OrderedJson& value, const std::string& where);

}  // namespace zolvik::test
