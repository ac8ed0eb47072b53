// The Evolution data server's address books over D-Bus, without libebook: the source registry
// lists the address books (each source's key file says whether it is one and whether it is
// enabled), the factory opens each one, and the book hands over its contacts as vCard texts,
// which the vCard reader takes apart. The server is never started for this: when its registry
// has no owner on the bus, there is nothing to read.
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/contacts/contacts.h"

namespace vorel::platform::contacts {
namespace {

constexpr const char* kRegistryName = "org.gnome.evolution.dataserver.Sources5";
constexpr const char* kRegistryPath = "/org/gnome/evolution/dataserver/SourceManager";
constexpr const char* kSourceInterface = "org.gnome.evolution.dataserver.Source";
constexpr const char* kFactoryName = "org.gnome.evolution.dataserver.AddressBook10";
constexpr const char* kFactoryPath = "/org/gnome/evolution/dataserver/AddressBookFactory";
constexpr const char* kFactoryInterface = "org.gnome.evolution.dataserver.AddressBookFactory";
constexpr const char* kBookInterface = "org.gnome.evolution.dataserver.AddressBook";
// Only contacts that have an address are worth sending over.
constexpr const char* kQuery = "(exists \"email\")";
// Each book costs a few calls, each bounded by the timeout; a registry listing more is not
// believed.
constexpr std::size_t kMaxBooks = 64;

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v != nullptr) g_variant_unref(v);
  }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;
struct ErrorFree {
  void operator()(GError* e) const {
    if (e != nullptr) g_error_free(e);
  }
};
using Error = std::unique_ptr<GError, ErrorFree>;

class Bus {
 public:
  Bus(GDBusConnection* connection, int timeoutMs) : connection_(connection), timeout_(timeoutMs) {}
  ~Bus() { g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  Variant call(const char* name, const char* path, const char* interface, const char* method,
               GVariant* args, const char* replyType, Error& error) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_.get(), name, path, interface, method, args,
                                    replyType == nullptr ? nullptr : G_VARIANT_TYPE(replyType),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_, nullptr, &raw);
    error.reset(raw);
    return Variant(reply);
  }

 private:
  std::unique_ptr<GDBusConnection, Unref> connection_;
  int timeout_;
};

struct Book {
  std::string uid;
  std::string name;
};

// An address-book source of the registry that the user has not switched off.
std::optional<Book> addressBookSource(GVariant* properties) {
  const char* uid = nullptr;
  const char* data = nullptr;
  g_variant_lookup(properties, "UID", "&s", &uid);
  g_variant_lookup(properties, "Data", "&s", &data);
  if (uid == nullptr || data == nullptr) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<Book> book;
  if (g_key_file_load_from_data(file, data, static_cast<gsize>(-1), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_has_group(file, "Address Book")) {
    GError* error = nullptr;
    const bool enabled = g_key_file_get_boolean(file, "Data Source", "Enabled", &error);
    // A source without the key is enabled.
    if (enabled || error != nullptr) {
      gchar* name = g_key_file_get_string(file, "Data Source", "DisplayName", nullptr);
      book = Book{uid, name == nullptr ? "" : name};
      g_free(name);
    }
    if (error != nullptr) g_error_free(error);
  }
  g_key_file_free(file);
  return book;
}

std::vector<Book> addressBooks(Bus& bus, Found& found) {
  Error error;
  auto reply = bus.call(kRegistryName, kRegistryPath, "org.freedesktop.DBus.ObjectManager",
                        "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})", error);
  if (!reply) {
    found.problems.push_back(std::string("Vorel could not list the Evolution address books: ") +
                             error->message);
    return {};
  }
  std::vector<Book> books;
  GVariantIter* objects = nullptr;
  g_variant_get(reply.get(), "(a{oa{sa{sv}}})", &objects);
  const char* path = nullptr;
  GVariant* interfaces = nullptr;
  while (g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
    Variant owned(interfaces);
    Variant properties(
        g_variant_lookup_value(interfaces, kSourceInterface, G_VARIANT_TYPE("a{sv}")));
    if (properties) {
      auto book = addressBookSource(properties.get());
      if (book && books.size() < kMaxBooks) books.push_back(std::move(*book));
    }
  }
  g_variant_iter_free(objects);
  return books;
}

void readBook(Bus& bus, const Book& book, const Limits& limits, Found& found) {
  const std::string label = book.name.empty() ? book.uid : book.name;
  auto fail = [&](const Error& error) {
    found.problems.push_back("Vorel could not read the Evolution address book " + label + ": " +
                             (error ? error->message : "no answer") + ".");
  };
  Error error;
  auto opened = bus.call(kFactoryName, kFactoryPath, kFactoryInterface, "OpenAddressBook",
                         g_variant_new("(s)", book.uid.c_str()), "(ss)", error);
  if (!opened) return fail(error);
  const char* path = nullptr;
  const char* name = nullptr;
  g_variant_get(opened.get(), "(&s&s)", &path, &name);
  if (!g_variant_is_object_path(path) || !g_dbus_is_name(name)) return fail(nullptr);
  auto open = bus.call(name, path, kBookInterface, "Open", nullptr, nullptr, error);
  if (!open) return fail(error);
  auto list = bus.call(name, path, kBookInterface, "GetContactList", g_variant_new("(s)", kQuery),
                       "(as)", error);
  if (!list) {
    fail(error);
  } else {
    GVariantIter* cards = nullptr;
    g_variant_get(list.get(), "(as)", &cards);
    const char* card = nullptr;
    while (g_variant_iter_next(cards, "&s", &card)) {
      if (found.people.size() >= limits.maxPeople) break;
      auto one = parseVcards(card, limits);
      found.skipped += one.skipped;
      for (auto& person : one.people) {
        if (found.people.size() >= limits.maxPeople) break;
        found.people.push_back(std::move(person));
      }
    }
    g_variant_iter_free(cards);
  }
  Error ignored;
  bus.call(name, path, kBookInterface, "Close", nullptr, nullptr, ignored);
}

// The session bus when one runs. GIO's own lookup may start a bus to find one, which reading
// contacts must never do.
std::string sessionBus() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return {};
  return "unix:path=" + socket;
}

}  // namespace

Found readEvolution(const EvolutionBus& where, const Limits& limits) {
  Found found;
  GError* raw = nullptr;
  // A connection of our own: the shared one would end the process if the bus went away.
  std::string address = where.address.empty() ? sessionBus() : where.address;
  if (address.empty()) return found;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  Error error(raw);
  // No session bus: no desktop address book either.
  if (connection == nullptr) return found;
  Bus bus(connection, where.timeoutMs);
  auto owned = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "NameHasOwner", g_variant_new("(s)", kRegistryName), "(b)", error);
  gboolean running = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &running);
  if (!running) return found;
  for (const auto& book : addressBooks(bus, found)) {
    if (found.people.size() >= limits.maxPeople) break;
    readBook(bus, book, limits, found);
  }
  return found;
}

}  // namespace vorel::platform::contacts
