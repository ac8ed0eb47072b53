#include "app/state/settings/working_hours.h"

#include <exception>
#include <utility>

#include "app/state/kit/log_failure.h"

namespace vorel::app {

void WorkingHours::load() {
  std::optional<client::WorkingHoursInfo> set;
  try {
    set = core_.workingHours();
  } catch (const std::exception& caught) {
    logFailure("workingHours", caught);
    // Unreadable hours count as never set: the defaults show, with nothing to mend.
  }
  if (set) {
    hours.set(std::move(set));
    custom.set(true);
    return;
  }
  custom.set(false);
  try {
    hours.set(core_.standardWorkingHours());
  } catch (const std::exception& caught) {
    logFailure("standardWorkingHours", caught);
    // Without even the defaults the editor stays empty.
  }
}

void WorkingHours::toggle(std::size_t day) {
  if (!hours.get() || day >= hours.get()->days.size()) return;
  client::WorkingHoursInfo changed = *hours.get();
  changed.days[day] = !changed.days[day];
  save(std::move(changed));
}

void WorkingHours::setStart(uint32_t minutes) {
  if (!hours.get()) return;
  client::WorkingHoursInfo changed = *hours.get();
  changed.start = minutes;
  save(std::move(changed));
}

void WorkingHours::setEnd(uint32_t minutes) {
  if (!hours.get()) return;
  client::WorkingHoursInfo changed = *hours.get();
  changed.end = minutes;
  save(std::move(changed));
}

void WorkingHours::useDefaults() {
  try {
    core_.setWorkingHours(std::nullopt);
  } catch (const std::exception& caught) {
    logFailure("setWorkingHours", caught);
    // The reload shows whatever the core kept.
  }
  load();
}

bool WorkingHours::dayOn(std::size_t day) const {
  return hours.get() && day < hours.get()->days.size() && hours.get()->days[day];
}

std::string WorkingHours::status() const {
  if (failure.get()) return *failure.get();
  const std::string zone = hours.get() ? hours.get()->zone : std::string();
  if (custom.get()) return "Set here, in " + zone + ".";
  return "Not set; these are the defaults, in " + zone + ".";
}

void WorkingHours::save(client::WorkingHoursInfo changed) {
  try {
    core_.setWorkingHours(changed);
  } catch (const std::exception& error) {
    // The editor goes back to the stored hours, which `hours` still holds; observers redraw.
    failure.set(std::string(error.what()));
    hours.assign(hours.get());
    return;
  }
  hours.set(std::move(changed));
  custom.set(true);
  failure.set(std::nullopt);
}

}  // namespace vorel::app
