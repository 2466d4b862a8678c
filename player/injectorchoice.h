#pragma once

#include "kestrel/playertypes.h"

#include <QString>

#include <functional>

class QObject;

namespace Kestrel {

class InjectorAbstract;

/// Which injector reads a play request: one entry per URL scheme (lower case), tried in the order of registration
/// for the same scheme. An entry that does not take the request returns null and the next one is asked.
class InjectorChoice {
public:
    /// The credentials the application gave for its plays, for an entry that must ask a server before it decides.
    struct Credentials {
        QString user;
        QString password;
    };
    using Factory = std::function<InjectorAbstract*(const PlayerTypes::PlayArgs& args, const Credentials& credentials,
                                                    QObject* parent)>;

    /// Adds an entry for `scheme`. Entries are process-wide.
    static void add(const QString& scheme, const Factory& factory);
    /// The injector for the request, owned by `parent`; null when no entry takes it.
    static InjectorAbstract* create(const PlayerTypes::PlayArgs& args, QObject* parent,
                                    const Credentials& credentials = Credentials());
    /// Removes the entries of `scheme` (tests).
    static void remove(const QString& scheme);
};

} // namespace Kestrel
