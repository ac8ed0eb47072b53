// The account records as the front end sees them, shared by the account methods and the browser
// sign-in.
#pragma once

#include "bridge/records.h"
#include "core/base/model/account.h"

namespace vorel::bridge {

AccountInfo account_info(const model::Account& account);

}  // namespace vorel::bridge
