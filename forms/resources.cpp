#include "forms/resources.h"

#include <QtCore/qglobal.h>

#include <mutex>

// Q_INIT_RESOURCE expands to a declaration at global scope, hence these
// helpers outside the namespace.
static void init_login_rc() { Q_INIT_RESOURCE(login_rc); }
static void init_solicitud_rc() { Q_INIT_RESOURCE(solicitud_rc); }

namespace dovrel {

void register_login_resources() {
    static std::once_flag once;
    std::call_once(once, init_login_rc);
}

void register_solicitud_resources() {
    static std::once_flag once;
    std::call_once(once, init_solicitud_rc);
}

}  // namespace dovrel
