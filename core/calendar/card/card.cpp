// Building a message's invitation cards. The cards are made from the calendar store's
// invitation records, which come with the invitation cards subsystem; until it lands no
// invitation yields a card (and the invitation reading finds none yet either).
#include "core/calendar/card/card.h"

namespace vorel::calendar::card {

Result<std::vector<Card>> cards(store::Connection& /*conn*/,
                                const std::vector<vorel::model::Invitation>& /*invitations*/,
                                const Context& /*context*/) {
  return std::vector<Card>{};
}

}  // namespace vorel::calendar::card
