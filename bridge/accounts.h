// The account records as the front end sees them, shared by the account methods and the browser
// sign-in, and the test hook for the servers the account checks reach.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/records.h"
#include "core/base/model/account.h"
#include "core/protocols/imap/accounts.h"

namespace vorel::bridge {

AccountInfo account_info(const model::Account& account);

// For tests: the CA files the account checks trust instead of the system's, and the loopback port
// that stands in for 993 when an IMAP account is added.
struct AccountChecks {
  std::string imap_ca_file;
  std::string smtp_ca_file;
  uint16_t imaps_port = 0;
};
void set_account_checks_for_tests(AccountChecks checks);

// The options of the IMAP account checks: the program's own unless a test set them.
imap::Options account_check_options(asio::thread_pool* blocking);

}  // namespace vorel::bridge
