// The GTK 3 + WebKitGTK 4.1 window and its IPC bridge. Built only when the
// libraries were found; otherwise the stubs at the end keep the headless loop.
#include "platform/window.hpp"

#include <atomic>
#include <mutex>

#include "base/log.hpp"
#include "platform/opener.hpp"

#ifdef ZEVO_HAVE_WEBVIEW
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#endif

namespace zevo::platform {

namespace {
std::mutex g_opener_mutex;
std::function<void(const std::string&)> g_opener;

// Copies the opener under the lock and calls it after the lock is released, so an opener that
// itself calls set_external_opener does not deadlock. An empty opener means the system handler.
void open_externally(const std::string& url) {
    std::function<void(const std::string&)> opener;
    {
        std::lock_guard lock(g_opener_mutex);
        opener = g_opener;
    }
    if (opener) return opener(url);
    if (auto st = open_url(url); !st) log::warn("[WINDOW] " + st.error());
}
}  // namespace

void set_external_opener(std::function<void(const std::string& url)> opener) {
    std::lock_guard lock(g_opener_mutex);
    g_opener = std::move(opener);
}

#ifdef ZEVO_HAVE_WEBVIEW

namespace {

// Used both in the page script and in the signal name in open_window; the two must agree or no
// message arrives.
constexpr const char* kHandlerName = "zevo";

// The page's side of the bridge: window.__ZEVO__.invoke(name, args) returns a
// Promise answered once with the value or rejected with the error text. Only
// this script knows the token, so a message without it comes from elsewhere
// (another frame posting to the handler directly) and is refused.
std::string bridge_script(const std::string& token, std::uint16_t port) {
    // The token is pasted between quotes without escaping, which works because random_token yields
    // hex digits only. The script captures the post, stringify and parse functions at document
    // start, so a page that later replaces JSON.parse does not change the bridge. For binary
    // arguments only the flag is sent, with null in place of the content.
    return R"JS((function () {
  "use strict";
  if (location.protocol !== "http:" || location.port !== ")JS" + std::to_string(port) + R"JS(" ||
      (location.hostname !== "127.0.0.1" && location.hostname !== "localhost") ||
      location.pathname.indexOf("/app/") !== 0) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.)JS" +
           std::string(kHandlerName) + R"JS(;
  if (!handler || window.__ZEVO__) return;
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify, parse = JSON.parse;
  var token = ")JS" + token + R"JS(";
  function invoke(name, args) {
    var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    var message;
    try {
      message = stringify({ token: token, name: String(name), bytes: bytes,
                            args: bytes ? null : (args === undefined ? {} : args) });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then(function (text) {
      var answer = parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  }
  Object.defineProperty(window, "__ZEVO__", {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

// Gives 48 hex digits from 24 random bytes, the high half of each byte first: 0xa7 becomes "a7".
std::string random_token() {
    unsigned char bytes[24];
    std::size_t got = 0;
    // getrandom may fill less than asked or be interrupted, so the loop goes on from what it
    // already has.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Gathers the differences of all bytes before deciding, so the time taken does not tell where the
// first mismatch is. Only a difference in length returns early.
bool same_token(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// One pending answer: held until the reply reaches the page on the main loop.
struct Pending {
    // Both are counted references taken in the constructor and dropped in the destructor: the
    // answer may come long after the signal handler that received them has returned.
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    // Atomic because replies may come from several threads at once.
    std::atomic<bool> answered{false};

    Pending(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~Pending() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

// Carries one answer across to the main loop. Its share of the Pending keeps the reply and context
// alive until delivery, even when the bridge handler has dropped its callback.
struct Delivery {
    std::shared_ptr<Pending> pending;
    std::string text;
};

gboolean deliver_on_main(gpointer data) {
    // Takes over the raw pointer made in answer(), which passes no destroy function; this is the
    // only place that frees it.
    std::unique_ptr<Delivery> d(static_cast<Delivery*>(data));
    JSCValue* value = jsc_value_new_string(d->pending->context, d->text.c_str());
    webkit_script_message_reply_return_value(d->pending->reply, value);
    g_object_unref(value);
    return G_SOURCE_REMOVE;
}

// Wraps the result in the envelope the page script unpacks: payload [1,2] with ok becomes
// {"ok":true,"value":[1,2]}, and a failure carries its text under "error". The envelope then goes
// to the main loop, where the JavaScript value is made.
void answer(const std::shared_ptr<Pending>& pending, bool ok, const std::string& payload) {
    if (pending->answered.exchange(true)) return;  // exactly once
    nlohmann::json envelope;
    envelope["ok"] = ok;
    if (ok) {
        // With exceptions off, a bad payload comes back as a discarded value and is turned into an
        // error answer, so the page's Promise is still settled.
        nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
        if (value.is_discarded()) {
            envelope["ok"] = false;
            envelope["error"] = "reply is not JSON";
        } else {
            envelope["value"] = std::move(value);
        }
    } else {
        envelope["error"] = payload;
    }
    // The replace mode swaps invalid UTF-8, which an error text may hold, for a replacement
    // character; the default mode would throw and leave the call unanswered.
    auto* d = new Delivery{pending, envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    // When the calling thread already owns the main context, delivery happens inside this call.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_on_main, d, nullptr);
}



// Shared by the window object and the GTK signal handlers, which hold it as a raw pointer, so it
// must outlive the widgets. The view belongs to its window; both pointers turn null when the
// window goes, and users of the view check for that first.
struct WindowState {
    WindowConfig config;
    BridgeHandler bridge;
    std::string token;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool closed = false;
};

// Turns one page message into a BridgeCall and hands it to the bridge. Each path returns TRUE,
// which tells WebKit that the reply is taken care of, now or later.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto* st = static_cast<WindowState*>(data);
    auto pending = std::make_shared<Pending>(reply, jsc_value_get_context(message));
    BridgeCall call;
    // The address is read from the view, not from the message, so the sender cannot choose it.
    const char* uri = st->view ? webkit_web_view_get_uri(st->view) : nullptr;
    call.page_url = uri ? uri : "";
    nlohmann::json msg;
    // A message that is not a string leaves msg null, which the object check below rejects
    // together with unparsable text.
    if (jsc_value_is_string(message)) {
        char* text = jsc_value_to_string(message);
        msg = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
    }
    if (!msg.is_object() || !msg.contains("name") || !msg["name"].is_string()) {
        answer(pending, false, "invalid IPC message");
        return TRUE;
    }
    call.name = msg["name"].get<std::string>();
    auto token = msg.find("token");
    // A missing or wrong token does not stop the call here: it clears top_frame, and the bridge
    // handler receives the call with that flag.
    call.top_frame = token != msg.end() && token->is_string() && same_token(token->get<std::string>(), st->token);
    call.bytes_payload = msg.value("bytes", false);
    // Without "args" the call keeps its default empty object; a binary call arrives with null.
    if (auto args = msg.find("args"); args != msg.end()) call.args = *args;
    if (!st->bridge) {
        answer(pending, false, "Command " + call.name + " not found");
        return TRUE;
    }
    // The callback holds a share of pending, so the handler may keep it and answer after this
    // function has returned.
    st->bridge(std::move(call), [pending](bool ok, std::string payload) { answer(pending, ok, payload); });
    return TRUE;
}

// Only the app's pages are shown here: the site preview never, and pages the
// user leaves for (links, forms, new windows) open in the system browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    // Returning FALSE leaves the decision to WebKit's default handling, TRUE means it was made
    // here. Decisions other than navigations and new windows, such as those on responses, are left
    // to the default.
    auto* st = static_cast<WindowState*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* nav_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav_decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri_c = webkit_uri_request_get_uri(request);
    const std::string uri = uri_c ? uri_c : "";
    const auto port = st->config.app_port;
    // Comes before the check for user actions, so that even a clicked preview link is dropped
    // instead of being opened in the system browser.
    if (is_site_preview_url(uri, port)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // An app page passes only as a navigation. When it asks for a new window it goes on below and
    // opens externally, since there is just one window here.
    if (is_app_url(uri, port) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    const auto nav = webkit_navigation_action_get_navigation_type(action);
    const bool user_left = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                           nav == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
                           nav == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
                           nav == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED ||
                           webkit_navigation_action_is_user_gesture(action);
    if (!user_left) return FALSE;  // e.g. an embedded frame loading; the bridge refuses it anyway
    webkit_policy_decision_ignore(decision);
    // An address that is_openable_url rejects is simply dropped; the navigation has already been
    // cancelled.
    if (is_openable_url(uri)) open_externally(uri);
    return TRUE;
}

class WebViewWindow final : public NativeWindow {
public:
    explicit WebViewWindow(std::unique_ptr<WindowState> st) : st_(std::move(st)) {}
    // Closes while st_ still exists, because the destroy handler writes to it.
    ~WebViewWindow() override { close(); }

    std::string current_url() const override {
        const char* uri = st_->view ? webkit_web_view_get_uri(st_->view) : nullptr;
        return uri ? uri : "";
    }

    // Starts the script and serves the main loop until its callback has run, so it must be called
    // on the UI thread. A timeout and a script error both give nullopt.
    std::optional<std::string> evaluate(const std::string& script, std::chrono::milliseconds timeout) override {
        if (!st_->view) return std::nullopt;
        struct Out {
            bool done = false;
            std::optional<std::string> json;
        };
        auto out = std::make_shared<Out>();
        // The callback gets its own share on the heap: after a timeout this function has returned,
        // and a late callback must still find a live Out to write to.
        auto* holder = new std::shared_ptr<Out>(out);
        webkit_web_view_evaluate_javascript(
            st_->view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<Out>> h(static_cast<std::shared_ptr<Out>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &error);
                if (value) {
                    char* text = jsc_value_to_json(value, 0);
                    // A value with no JSON form, such as undefined, yields no text and is reported
                    // as "null", which keeps it apart from a failure.
                    if (text) (*h)->json = text;
                    else (*h)->json = "null";
                    g_free(text);
                    g_object_unref(value);
                }
                if (error) g_error_free(error);
                (*h)->done = true;
            },
            holder);
        pump_until([&] { return out->done; }, timeout);
        return out->json;
    }

    // Works like evaluate(), with the PNG written inside the callback. False covers a timeout, a
    // failed snapshot and a failed write; after a timeout the file may still appear once the main
    // loop runs again.
    bool snapshot_png(const std::filesystem::path& file, std::chrono::milliseconds timeout) override {
        if (!st_->view) return false;
        struct Out {
            bool done = false;
            bool ok = false;
            std::string path;
        };
        auto out = std::make_shared<Out>();
        out->path = file.string();
        auto* holder = new std::shared_ptr<Out>(out);
        webkit_web_view_get_snapshot(
            st_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::shared_ptr<Out>> h(static_cast<std::shared_ptr<Out>*>(data));
                GError* error = nullptr;
                cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &error);
                if (surface) {
                    (*h)->ok = cairo_surface_write_to_png(surface, (*h)->path.c_str()) == CAIRO_STATUS_SUCCESS;
                    cairo_surface_destroy(surface);
                }
                if (error) g_error_free(error);
                (*h)->done = true;
            },
            holder);
        pump_until([&] { return out->done; }, timeout);
        return out->ok;
    }

    void close() override {
        if (st_->window && !st_->closed) {
            st_->closed = true;
            // Runs the destroy handler before returning, so with exit_on_close set the process
            // ends here. A window the user has already closed has a null pointer and is not
            // destroyed twice.
            gtk_widget_destroy(st_->window);
        }
        st_->window = nullptr;
        st_->view = nullptr;
    }

    WindowState* state() { return st_.get(); }

private:
    std::unique_ptr<WindowState> st_;
};

// Set once GTK has started; until then open_window returns null.
std::atomic<bool> g_gui_ready{false};

}  // namespace

bool webview_built() { return true; }

bool init_gui() {
    if (g_gui_ready) return true;
    // Building the web view's pages as root (CI, containers) needs the sandbox off.
    if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
    int argc = 0;
    char** argv = nullptr;
    // Reports a missing display by returning false, where gtk_init would end the program; the
    // caller can then go headless.
    if (!gtk_init_check(&argc, &argv)) return false;
    g_gui_ready = true;
    return true;
}

// Sets up the bridge, then the view, then the window, and loads the page last. The script runs at
// document start and gives up when the message handler is missing, so handler and script must be
// in place before the load.
std::unique_ptr<NativeWindow> open_window(const WindowConfig& config, BridgeHandler bridge) {
    if (!g_gui_ready) return nullptr;
    auto st = std::make_unique<WindowState>();
    st->config = config;
    st->bridge = std::move(bridge);
    st->token = random_token();

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName, nullptr);
    g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                     G_CALLBACK(on_script_message), st.get());
    // URL patterns carry no port: the script checks the port itself.
    const std::string allow_a = "http://127.0.0.1/app/*";
    const std::string allow_b = "http://localhost/app/*";
    // The null entry ends the list. Both host names are needed because is_app_url accepts either.
    const gchar* allow[] = {allow_a.c_str(), allow_b.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(st->token, config.app_port).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager, so the local one can go.
    g_object_unref(ucm);
    st->view = WEBKIT_WEB_VIEW(view);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), st.get());

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    st->window = window;
    gtk_widget_set_name(window, config.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Runs however the window goes, by the user or by close(). It clears the pointers first, so
    // that with exit_on_close off later calls on the window object find no view.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* s = static_cast<WindowState*>(data);
                         s->closed = true;
                         s->window = nullptr;
                         s->view = nullptr;
                         if (s->config.exit_on_close) {
                             // _Exit does not flush the C streams, so buffered output would be
                             // lost without this.
                             std::fflush(stdout);
                             std::fflush(stderr);
                             std::_Exit(0);
                         }
                     }),
                     st.get());
    webkit_web_view_load_uri(st->view, start_url(config).c_str());
    gtk_widget_show_all(window);
    // Moving the unique_ptr leaves the state at the same address, so the pointers given to the
    // signal handlers stay valid.
    return std::make_unique<WebViewWindow>(std::move(st));
}

// Handles ready events without blocking and sleeps 2 ms when there were none, so `done` is tested
// often. The last test lets a condition count that was met just as time ran out; a zero timeout
// serves no events.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
    }
    return done();
}

void run_gtk_loop(const WindowConfig& config, const std::function<void()>& setup_hook, BridgeHandler bridge) {
    WindowConfig cfg = config;
    cfg.exit_on_close = true;
    auto window = open_window(cfg, std::move(bridge));
    // The hook has not run yet at this point, so run_event_loop can go on to the headless path and
    // run it there once.
    if (!window) return;
    // The setup hook runs once, on the main thread, as the loop starts.
    auto* hook = new std::function<void()>(setup_hook);
    // The source runs the heap copy of the hook once, and the destroy function frees it when the
    // source is removed.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        hook, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // Destroying the object would close the window and thereby end the process.
    window.release();  // lives until the process ends
    gtk_main();
    // Returning instead would let run_event_loop go on to its headless path and run the setup hook
    // a second time.
    std::_Exit(0);
}

#else  // built without WebKitGTK

// This false makes run_event_loop skip init_gui and run_gtk_loop and go straight to the headless
// path.
bool webview_built() { return false; }
bool init_gui() { return false; }
std::unique_ptr<NativeWindow> open_window(const WindowConfig&, BridgeHandler) { return nullptr; }
// There is no main loop to serve, so it tests the condition once and does not wait.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds) { return done(); }
void run_gtk_loop(const WindowConfig&, const std::function<void()>&, BridgeHandler) {}

#endif

}  // namespace zevo::platform
