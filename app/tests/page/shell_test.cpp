// The shell window as the user meets it: its title, size and icons, the web
// view that stays on the app's own pages, the link handling of the URL-opening
// service and the refusal of calls that do not come from the app's page.
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "http_server.hpp"
#include "page_harness.hpp"
#include "shell/page_scheme.hpp"

namespace tolvo::test {
namespace {

// Tests act on the live page or window through the inherited page, then pump, because GTK and
// WebKit apply resizes, navigations and clicks asynchronously. pump_until waits for a change that
// must come; pump_for gives a change that must not come time to show itself.
class ShellTest : public PageFixture {
 protected:
  // The address as the loaded document reports it, which can differ for a while from the view's
  // own URI during a load.
  json location() { return page.eval("return location.href;"); }
};

TEST_F(ShellTest, WindowHasItsTitleSizeLimitsAndIcons) {
  GtkWindow* window = page.shell().window();
  ASSERT_NE(window, nullptr);
  EXPECT_STREQ(gtk_window_get_title(window), "Corvanel Tolvo");
  EXPECT_STREQ(gtk_window_get_role(window), "main");
  int width = 0;
  int height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 820);
  EXPECT_EQ(height, 520);
  EXPECT_TRUE(gtk_window_get_resizable(window));
  // The three bundle PNGs, for the window and every later one.
  std::vector<int> sizes;
  // GTK hands over the list cells but keeps the pixbufs, so freeing only the list, as
  // g_autoptr(GList) does, is right here.
  g_autoptr(GList) icons = gtk_window_get_icon_list(window);
  for (GList* icon = icons; icon != nullptr; icon = icon->next) {
    sizes.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(icon->data)));
  }
  EXPECT_EQ(sizes, (std::vector<int>{32, 128, 256}));
  g_autoptr(GList) defaults = gtk_window_get_default_icon_list();
  EXPECT_EQ(g_list_length(defaults), 3U);

  // Asking for less than the minimum gives the minimum; more is allowed.
  struct Resize {
    // The size asked for, then the size the window must end up with.
    int ask_width, ask_height, width, height;
  };
  // 300x200 is below the minimum in both directions and must come out as 640x360; 1200x780 exceeds
  // the default 820x520 and must be kept as asked.
  for (const Resize r : {Resize{300, 200, 640, 360}, Resize{1200, 780, 1200, 780}}) {
    gtk_window_resize(window, r.ask_width, r.ask_height);
    // The resize is only a request, so the size is polled. The lambda writes to the outer width
    // and height, which lets the failure message show the last size seen.
    ASSERT_TRUE(pump_until([&] {
      gtk_window_get_size(window, &width, &height);
      return width == r.width && height == r.height;
    })) << "asked "
        << r.ask_width << "x" << r.ask_height << ", got " << width << "x" << height;
  }
}

TEST_F(ShellTest, RunsTheSetupStepOnceAndEndsWhenTheWindowCloses) {
  int setups = 0;
  bool had_window = false;
  // run() returns only after the window has closed, so the setup step has to arrange the closing
  // itself or the test would hang here.
  page.shell().run([&](const AppHandle& app) {
    ++setups;
    had_window = page.shell().window() != nullptr && app.sink != nullptr;
    // The user closes the window.
    g_idle_add(
        [](gpointer window) -> gboolean {
          // As an idle callback this waits for the main loop, so the setup step finishes before
          // its window is destroyed.
          gtk_widget_destroy(GTK_WIDGET(window));
          return G_SOURCE_REMOVE;
        },
        page.shell().window());
  });
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(had_window) << "the window exists before the setup step runs";
  // The shell must forget the destroyed window and not keep a dangling pointer.
  EXPECT_EQ(page.shell().window(), nullptr);
  page.emit("boards-updated", json::array());  // events after the window is gone are dropped
  // Gives anything the emit may have queued a chance to run; the check is that nothing crashes.
  pump_for(50ms);
}

TEST_F(ShellTest, PageFilesAreServedWithTheirTypes) {
  // A served path yields [status, content type, body not empty]. The second loop yields a bare
  // status, or "refused" when fetch itself rejects, so a 404 answer would be told apart from a
  // refusal.
  const char* fetch_all = R"JS(
    const out = {};
    for (const path of ["/", "/index.html", "/main.js", "/js/render.js", "/styles.css", "/assets/logo.svg"]) {
      const r = await fetch(path);
      out[path] = [r.status, r.headers.get("content-type"), (await r.text()).length > 0];
    }
    for (const path of ["/missing.js", "/assets/../../etc/passwd", "/%2e%2e/etc/passwd"]) {
      try { const r = await fetch(path); out[path] = r.status; } catch (e) { out[path] = "refused"; }
    }
    return out;
  )JS";
  const json got = page.eval(fetch_all);
  EXPECT_EQ(got["/"], json({200, "text/html; charset=utf-8", true}));
  EXPECT_EQ(got["/index.html"], json({200, "text/html; charset=utf-8", true}));
  EXPECT_EQ(got["/main.js"], json({200, "text/javascript; charset=utf-8", true}));
  EXPECT_EQ(got["/js/render.js"], json({200, "text/javascript; charset=utf-8", true}));
  EXPECT_EQ(got["/styles.css"], json({200, "text/css; charset=utf-8", true}));
  EXPECT_EQ(got["/assets/logo.svg"], json({200, "image/svg+xml", true}));
  EXPECT_EQ(got["/missing.js"], "refused");
  // URL parsing resolves dot segments, plain or written as %2e%2e, before the request is made, so
  // this path and the next both ask for /etc/passwd.
  EXPECT_EQ(got["/assets/../../etc/passwd"], "refused");
  EXPECT_EQ(got["/%2e%2e/etc/passwd"], "refused");
}

TEST_F(ShellTest, TheViewStaysOnTheAppsPages) {
  // Loopback only: were a navigation let through, nothing would leave the machine.
  page.eval("location.href = 'http://127.0.0.1:9/elsewhere';");
  // A refused navigation leaves no change to wait for, so the test allows a fixed time in which a
  // wrong one would show.
  pump_for(300ms);
  EXPECT_EQ(location(), "tolvo://localhost/index.html");

  page.eval(R"JS(
    const frame = document.createElement("iframe");
    frame.id = "probe-frame";
    frame.src = "http://127.0.0.1:9/framed";
    document.body.appendChild(frame);
  )JS");
  pump_for(300ms);
  // A refused frame shows nothing: it has no window, or stays on its empty
  // start page (reading a foreign page's address would throw instead).
  EXPECT_EQ(page.eval("const w = document.getElementById('probe-frame').contentWindow;"
                      "return !w || w.location.href === 'about:blank';"),
            true);

  // The same rule for loads started from the native side instead of by page script.
  webkit_web_view_load_uri(page.view(), "http://127.0.0.1:9/loaded");
  webkit_web_view_load_html(page.view(), "<p>foreign</p>", "http://127.0.0.1:9/html");
  pump_for(300ms);
  EXPECT_EQ(location(), "tolvo://localhost/index.html");
  // Blocked navigations are dropped, not passed on to the browser as new-window links are.
  EXPECT_TRUE(page.opener->urls().empty());
}

TEST_F(ShellTest, NewWindowLinksGoToTheBrowserUnlessCancelled) {
  struct Case {
    const char* what;
    const char* href;
    const char* target;
    const char* event;  // MouseEvent options
    bool page_cancels;
    bool opened;
  };
  // The first four rows must open and the last six must not. Except for the plain same-window
  // link, each refused row keeps target _blank, so a single difference (cancelling, a modifier,
  // the button or the scheme) decides the result.
  const std::vector<Case> cases = {
      {"target _blank", "http://127.0.0.1:9/a", "_blank", "{}", false, true},
      {"https with Ctrl", "https://127.0.0.1:9/b", "", "{ ctrlKey: true }", false, true},
      {"mailto with Shift", "mailto:support@corvanel.com", "", "{ shiftKey: true }", false, true},
      {"tel, target _blank", "tel:+4312345", "_blank", "{}", false, true},
      {"cancelled by the page", "http://127.0.0.1:9/c", "_blank", "{}", true, false},
      {"Alt held", "http://127.0.0.1:9/d", "_blank", "{ altKey: true }", false, false},
      {"Meta held", "http://127.0.0.1:9/e", "_blank", "{ metaKey: true }", false, false},
      {"middle button", "http://127.0.0.1:9/f", "_blank", "{ button: 1 }", false, false},
      {"file address", "file:///etc/passwd", "_blank", "{}", false, false},
      {"same-window link", "http://127.0.0.1:9/g", "", "{}", false, false},
  };
  for (const auto& c : cases) {
    // The opener's list grows across the rows, so each row is judged by the change: the fifth
    // starts at 4 and must stay at 4.
    const std::size_t before = page.opener->urls().size();
    // dump() turns the address and target into quoted JavaScript strings, while the event options
    // are pasted in as an object literal. The Ctrl row thus dispatches { bubbles: true,
    // cancelable: true, ctrlKey: true }. Without cancelable, preventDefault would do nothing and
    // the cancelled row would prove nothing.
    const std::string script =
        "const a = document.createElement('a');"
        "a.href = " +
        json(c.href).dump() + "; a.target = " + json(c.target).dump() +
        ";"
        "a.textContent = 'x'; document.body.appendChild(a);" +
        (c.page_cancels ? "a.addEventListener('click', (e) => e.preventDefault());" : "") +
        "a.dispatchEvent(new MouseEvent('click', Object.assign({ bubbles: true, cancelable: true "
        "}, " +
        c.event + "))); a.remove(); return true;";
    ASSERT_EQ(page.eval(script), json(true)) << c.what;
    if (c.opened) {
      // Stopping the test on a timeout also keeps back() below from being called on an empty list.
      ASSERT_TRUE(pump_until([&] { return page.opener->urls().size() == before + 1; })) << c.what;
      EXPECT_EQ(page.opener->urls().back(), c.href) << c.what;
    } else {
      pump_for(150ms);
      EXPECT_EQ(page.opener->urls().size(), before) << c.what;
    }
    EXPECT_EQ(location(), "tolvo://localhost/index.html") << c.what;
  }
}

// The page's policy refuses what the page itself never does: inline script,
// eval, and anything from outside the app's scheme. Loads go nowhere: a
// server on loopback sees no request. The shell's user scripts still run.
TEST_F(ShellTest, ThePageCarriesAStrictContentSecurityPolicy) {
  // Port 0 lets the system pick a free port, so the address has to be read back from the server.
  TestHttpServer outside("127.0.0.1", 0, [](const ServerRequest&) { return ServerReply{}; });
  const std::string base = outside.url("/");
  // The violation listener is added before any load so that no report is missed. The missing image
  // is on the app's own scheme, so it fails as a load and would fire its onerror handler if inline
  // handlers were allowed. Both the inline and the remote script count as script-src-elem.
  const json got = page.eval(R"JS(
    const base = )JS" + json(base).dump() +
                             R"JS(;
    const seen = [];
    document.addEventListener("securitypolicyviolation", (e) => seen.push(e.effectiveDirective));
    const inline = document.createElement("script");
    inline.textContent = "window.__inlineRan = true;";
    document.head.append(inline);
    const handler = document.createElement("img");
    handler.setAttribute("onerror", "window.__handlerRan = true;");
    handler.src = "tolvo://localhost/missing.png";
    document.body.append(handler);
    const remoteScript = document.createElement("script");
    remoteScript.src = base + "x.js";
    document.head.append(remoteScript);
    const style = document.createElement("link");
    style.rel = "stylesheet";
    style.href = base + "x.css";
    document.head.append(style);
    const image = new Image();
    image.src = base + "x.png";
    document.body.append(image);
    let evalRefused = false;
    try { (0, eval)("1"); } catch (e) { evalRefused = e instanceof EvalError; }
    let fetchRefused = false;
    try { await fetch(base + "x.json"); } catch (e) { fetchRefused = true; }
    // Violations are reported as the loads are tried: wait for all of them (bounded).
    const wanted = ["connect-src", "img-src", "script-src-attr", "script-src-elem", "style-src-elem"];
    for (let waited = 0; waited < 5000 && !wanted.every((d) => seen.includes(d)); waited += 20) {
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return {
      seen: [...new Set(seen)].sort(),
      inlineRan: window.__inlineRan === true,
      handlerRan: window.__handlerRan === true,
      evalRefused,
      fetchRefused,
      userScriptRan: Array.isArray(window.__consoleErrors),
    };
  )JS");
  // If the script failed there may be no object, and the lookups by key below need one.
  ASSERT_TRUE(got.is_object()) << got.dump();
  EXPECT_FALSE(got["inlineRan"]) << got.dump();
  EXPECT_FALSE(got["handlerRan"]) << got.dump();
  EXPECT_TRUE(got["evalRefused"]) << got.dump();
  EXPECT_TRUE(got["fetchRefused"]) << got.dump();
  EXPECT_TRUE(got["userScriptRan"]) << got.dump();
  // Only these five must be present; further directives, such as one reported for eval, do not
  // fail the test.
  for (const char* directive :
       {"connect-src", "img-src", "script-src-attr", "script-src-elem", "style-src-elem"}) {
    EXPECT_NE(std::find(got["seen"].begin(), got["seen"].end(), directive), got["seen"].end())
        << directive << " in " << got.dump();
  }
  EXPECT_TRUE(outside.requests().empty()) << "a load reached the network";
}

TEST_F(ShellTest, CallsFromAnotherOriginAreRefused) {
  // Navigation never leads off the app's pages, so the foreign document is put
  // in place the one way that skips the navigation policy; it is given as text,
  // so nothing is fetched.
  webkit_web_view_load_alternate_html(page.view(),
                                      "<html><body><p id='foreign'>foreign</p></body></html>",
                                      "http://127.0.0.1:9/", nullptr);
  // Both conditions are needed: the view's URI may change before the document is replaced, and a
  // script run too early would still execute in the app's page.
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(page.view());
    return uri != nullptr && std::string(uri) == "http://127.0.0.1:9/" &&
           location() != "tolvo://localhost/index.html";
  }));
  EXPECT_EQ(page.eval("return typeof window.__TOLVO__;"), "undefined")
      << "the bridge is only given to the app's pages";
  // With no bridge object here, the script posts to both native message channels directly, as a
  // foreign page could. Each reply is JSON text for an array whose first element is false when the
  // call is refused.
  const char* direct = R"JS(
    const channel = window.webkit.messageHandlers.tolvo;
    const reply = JSON.parse(await channel.postMessage(JSON.stringify({ cmd: "list_boards" })));
    const shell = JSON.parse(await window.webkit.messageHandlers.tolvo_shell.postMessage(
        JSON.stringify({ op: "app_version" })));
    return [reply, shell];
  )JS";
  const json got = page.eval(direct);
  ASSERT_TRUE(got.is_array()) << got.dump();
  EXPECT_EQ(got[0][0], false) << got.dump();
  EXPECT_EQ(got[1][0], false) << got.dump();
  // The expected count is 1, not 0, which leaves room for one list_boards call made outside this
  // script; had the foreign page's call got through as well, it would be 2.
  EXPECT_EQ(page.backend.calls_of("list_boards"), 1U) << "the handler never saw the call";
}

}  // namespace
}  // namespace tolvo::test
