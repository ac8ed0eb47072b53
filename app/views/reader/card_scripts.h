// The scripts the reader runs on an invitation card: measure one of its elements for a popover,
// mark it as sending, and redraw its answer buttons and option links from the app model's state.
// Each script is a function body called with its arguments as JSON values, so nothing from mail
// or the user becomes script text.
#pragma once

#include <QRectF>
#include <QString>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/invitations/invitations.h"

namespace vorel::views {

// The function body called with the named arguments, each written as JSON.
QString cardCall(const QString& body, const std::vector<std::pair<QString, QVariant>>& args);

QString frameScript(int64_t message, const QString& selector);
// The rectangle the frame script answers: a list of exactly four numbers, else none.
std::optional<QRectF> frameOf(const QVariant& answer);
QString sendingScript(int64_t message, bool on);
// Says on the card that its calendar change failed, in `text`; an empty text takes that away.
QString failedScript(int64_t message, const std::string& text);
QString reflectScript(int64_t message, std::optional<client::InvitationAnswer> chosen, bool sending,
                      const app::AnswerChoices& choices, const std::optional<std::string>& day);

}  // namespace vorel::views
