// The compose state (this folder): the model of the message being written (compose_model.h), and
// the desktop contacts the recipient fields suggest (address_book.h).
//
// What the front end adds to the message being written.
#pragma once

#include "bridge-client/records.h"

namespace vorel::app {

// True when To, Cc, Bcc and Subject are empty, nothing is attached and the body holds at most
// white space and line breaks: such a message is never saved, sent on close or reported saved.
bool isEmpty(const client::ComposeData& compose);

}  // namespace vorel::app
