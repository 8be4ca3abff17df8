// A stand-in for a browser whose page tells its address the way Firefox's
// does: an X window of the given WM_CLASS class, and on the accessibility
// bus (through the ATK bridge) an application with one active frame that
// holds a shown web document whose "DocURL" document attribute is the
// address. It has no address bar. It prints "ready" once it is on the bus.
//
//   document_browser_target <window class> <address>
//
// Commands on standard input, one a line: "address <text>" changes the
// document's address (and prints "changed").

#include <atk-bridge.h>
#include <atk/atk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

std::string gAddress;
AtkObject* gRoot = nullptr;

// ---- The document: role web document, shown, with its address ----------------------------

struct PageDocument {
    AtkObject parent;
};
struct PageDocumentClass {
    AtkObjectClass parent;
};

const gchar* documentAttributeValue(AtkDocument*, const gchar* name) {
    if (std::strcmp(name, "DocURL") == 0) return gAddress.c_str();
    return nullptr;
}

AtkAttributeSet* documentAttributes(AtkDocument*) {
    auto* attribute = static_cast<AtkAttribute*>(g_malloc(sizeof(AtkAttribute)));
    attribute->name = g_strdup("DocURL");
    attribute->value = g_strdup(gAddress.c_str());
    return g_slist_append(nullptr, attribute);
}

void documentInterfaceInit(AtkDocumentIface* iface) {
    iface->get_document_attribute_value = documentAttributeValue;
    iface->get_document_attributes = documentAttributes;
}

AtkStateSet* documentStates(AtkObject*) {
    AtkStateSet* states = atk_state_set_new();
    atk_state_set_add_state(states, ATK_STATE_SHOWING);
    atk_state_set_add_state(states, ATK_STATE_VISIBLE);
    atk_state_set_add_state(states, ATK_STATE_ENABLED);
    return states;
}

G_DEFINE_TYPE_WITH_CODE(PageDocument, page_document, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_DOCUMENT, documentInterfaceInit))

void page_document_class_init(PageDocumentClass* klass) { ATK_OBJECT_CLASS(klass)->ref_state_set = documentStates; }
void page_document_init(PageDocument*) {}

// ---- A container with children: the frame and the application ------------------------------

struct Container {
    AtkObject parent;
    AtkObject* child;
    gboolean active;
};
struct ContainerClass {
    AtkObjectClass parent;
};

gint containerChildren(AtkObject* object) { return reinterpret_cast<Container*>(object)->child ? 1 : 0; }

AtkObject* containerChild(AtkObject* object, gint index) {
    AtkObject* child = reinterpret_cast<Container*>(object)->child;
    if (index != 0 || !child) return nullptr;
    return ATK_OBJECT(g_object_ref(child));
}

AtkStateSet* containerStates(AtkObject* object) {
    AtkStateSet* states = atk_state_set_new();
    atk_state_set_add_state(states, ATK_STATE_SHOWING);
    atk_state_set_add_state(states, ATK_STATE_VISIBLE);
    atk_state_set_add_state(states, ATK_STATE_ENABLED);
    if (reinterpret_cast<Container*>(object)->active) atk_state_set_add_state(states, ATK_STATE_ACTIVE);
    return states;
}

gint containerIndexInParent(AtkObject*) { return 0; }

G_DEFINE_TYPE(Container, container, ATK_TYPE_OBJECT)

void container_class_init(ContainerClass* klass) {
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_n_children = containerChildren;
    atk->ref_child = containerChild;
    atk->ref_state_set = containerStates;
    atk->get_index_in_parent = containerIndexInParent;
}
void container_init(Container* self) {
    self->child = nullptr;
    self->active = FALSE;
}

AtkObject* makeContainer(AtkRole role, const char* name, AtkObject* child, gboolean active) {
    auto* container = static_cast<Container*>(g_object_new(container_get_type(), nullptr));
    container->child = child;
    container->active = active;
    AtkObject* object = ATK_OBJECT(container);
    atk_object_set_role(object, role);
    atk_object_set_name(object, name);
    if (child) atk_object_set_parent(child, object);
    return object;
}

// ---- The toolkit the bridge asks for the root ------------------------------------------------

AtkObject* rootObject() { return gRoot; }
const gchar* toolkitName() { return "StandInBrowser"; }
const gchar* toolkitVersion() { return "1.0"; }

gboolean readCommand(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status != G_IO_STATUS_NORMAL || !line) return status == G_IO_STATUS_AGAIN;
    std::string command(line, length);
    g_free(line);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.rfind("address ", 0) == 0) {
        gAddress = command.substr(8);
        std::puts("changed");
        std::fflush(stdout);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    gAddress = argv[2];

    // The window, as a browser's: its class, its process, shown.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 3;
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 400, 0, 0, 0xffffff);
    XClassHint hint;
    hint.res_name = const_cast<char*>("Navigator");
    hint.res_class = argv[1];
    XSetClassHint(display, window, &hint);
    const long pid = long(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XStoreName(display, window, "Page");
    XMapWindow(display, window);
    XFlush(display);

    // The accessible tree: application > active frame > shown document.
    AtkObject* document = ATK_OBJECT(g_object_new(page_document_get_type(), nullptr));
    atk_object_set_role(document, ATK_ROLE_DOCUMENT_WEB);
    atk_object_set_name(document, "Page");
    AtkObject* frame = makeContainer(ATK_ROLE_FRAME, "Page", document, TRUE);
    gRoot = makeContainer(ATK_ROLE_APPLICATION, argv[1], frame, FALSE);

    auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
    util->get_root = rootObject;
    util->get_toolkit_name = toolkitName;
    util->get_toolkit_version = toolkitVersion;
    if (atk_bridge_adaptor_init(&argc, &argv) != 0) return 4;

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP), readCommand, nullptr);
    std::puts("ready");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
