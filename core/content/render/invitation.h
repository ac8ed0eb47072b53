// The HTML of one invitation card, placed above the message body in the reader: self-contained
// markup with "vorel-" classes, inline icons, the availability strip and the "x-rsvp:" and
// "x-join:" links the front end answers. Every text from the card is escaped; the label is ours.
#pragma once

#include <string>
#include <string_view>

#include "core/content/calendar/card/card.h"

namespace vorel::render::invitation {

// The card's HTML fragment.
std::string card(const calendar::card::Card& card);

// A change: the unchanged start, <del> what went, <ins> what came, the unchanged end.
std::string edit(const calendar::card::Edit& change);

// One block of the strip at `top` pixels; `limit` (percent) is where the next block of its lane
// starts, which decides whether a narrow block's label fits beside it.
std::string block(float top, float limit, std::string_view css_class,
                  const calendar::card::Block& block);

// Every byte but ASCII letters, digits and "-._~" as "%XX" with upper-case digits.
std::string percent(std::string_view text);

}  // namespace vorel::render::invitation
