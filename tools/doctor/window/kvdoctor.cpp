// kvdoctor.exe: `kvhost doctor` in a window, for the people who are called
// when "the terminal does not connect" and work in windows, not consoles.
// The checks, their texts and their advice are doctor's own (Doctor.h); this
// file is one more view of its events, beside the console's report.
//
//   kvdoctor [--address ADDRESS] [--library PATH] [--lang ru|en] [--run] [--save FILE] [--exit]
//
// --run starts the checks at once, --save FILE writes each run's report there
// (UTF-8, CR LF) and --exit closes the window after the first run with
// doctor's exit status: together they let a test or a script drive the
// window. Closed before that run ends, it exits 3, doctor's "could not
// finish", and saves nothing.

#include "AddinComponent.h"
#include "DayLog.h"
#include "Doctor.h"
#include "DoctorAdvice.h"
#include "DoctorTexts.h"
#include "HostAbi.h"
#include "LibraryFinder.h"
#include "ToolSystem.h"
#include "WideText.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <windows.h>
#include <windowsx.h>
#include <winver.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using kvhost::Check;
using kvhost::CheckResult;
using kvhost::CheckState;
using kvhost::DoctorTexts;
using kvhost::Language;
using kvhost::Text;
using widetext::narrow;
using widetext::widen;

constexpr wchar_t kWindowClass[] = L"kvdoctor";
constexpr wchar_t kSettingsKey[] = L"Software\\kv_exchange\\kvdoctor";
constexpr wchar_t kAddressValue[] = L"Address";
constexpr char kFirstAddress[] = "USB";

// What the worker thread tells the window; only the window's thread touches
// the controls.
enum : UINT {
    kCheckBegins = WM_APP + 1,  // wParam: the Check
    kCheckEnds,                 // lParam: a CheckResult to take over
    kRunDone,                   // lParam: a RunDone to take over
};
constexpr UINT_PTR kSecondsTimer = 1;

// Not IDOK: the dialog manager sends IDOK for Enter wherever the focus is
// when the window names no default button, and a button that was just
// clicked would start a run. DM_GETDEFID names the default (onDefaultId).
enum ControlId : int {
    kCheckButton = 100,
    kAddressLabel,
    kAddressField,
    kCopyButton,
    kSaveButton,
    kLogButton,
    kLibraryButton,
};

struct Options {
    std::optional<std::string> address;
    std::string library;
    std::optional<Language> language;
    bool run = false;
    std::string save;
    bool exitAfterRun = false;
    // kvdoctor started by itself to remove the temporary folder of a library
    // taken from a package once the process that loaded it is gone.
    std::string removeFolder;
    DWORD after = 0;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Options parseArguments() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 1; argv != nullptr && i < argc; ++i) args.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--address") {
            options.address = value();
        } else if (arg == "--library") {
            options.library = value();
        } else if (arg == "--lang") {
            options.language = kvhost::languageNamed(value());
            if (!options.language) throw UsageError("--lang wants ru or en");
        } else if (arg == "--run") {
            options.run = true;
        } else if (arg == "--save") {
            options.save = value();
        } else if (arg == "--exit") {
            options.exitAfterRun = true;
        } else if (arg == "--remove-folder") {
            options.removeFolder = value();
        } else if (arg == "--after") {
            options.after = static_cast<DWORD>(std::strtoul(value().c_str(), nullptr, 10));
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    return options;
}

// ---- The last address, per account ----

std::string lastAddress() {
    wchar_t text[1024];
    DWORD size = sizeof text;
    if (::RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, kAddressValue, RRF_RT_REG_SZ, nullptr, text,
                       &size) != ERROR_SUCCESS) {
        return kFirstAddress;
    }
    return narrow(text);
}

void rememberAddress(const std::string& address) {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          &key, nullptr) != ERROR_SUCCESS) {
        return;
    }
    const std::wstring text = widen(address);
    ::RegSetValueExW(key, kAddressValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                     static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
}

// ---- Files ----

std::string systemMessage(DWORD code) {
    const std::string words = widetext::systemWords(code);
    return words.empty() ? "error " + std::to_string(code) : words;
}

// "" when written, the system's reason otherwise.
std::string writeFile(const std::wstring& path, const std::string& bytes) {
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return systemMessage(::GetLastError());
    DWORD written = 0;
    const BOOL ok =
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    const DWORD error = ::GetLastError();
    ::CloseHandle(file);
    return ok && written == bytes.size() ? std::string() : systemMessage(error);
}

bool fileExists(const std::string& path) {
    const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring reportFileName() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    wchar_t name[64];
    std::wcsftime(name, 64, L"kvdoctor-%Y-%m-%d-%H%M%S.txt", &local);
    return name;
}

// Doctor's report has LF line ends; what people open on Windows wants CR LF:
// Notepad before Windows 10 and edit boxes show the whole report as one line.
std::string withCrLf(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// The version that a library's version resource names ("2.60"); "" when it
// has none.
std::string fileVersion(const std::string& path) {
    const std::wstring file = widen(path);
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(file.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<BYTE> data(size);
    if (!::GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
        fixed == nullptr || length < sizeof *fixed) {
        return {};
    }
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u", HIWORD(fixed->dwFileVersionMS),
                  LOWORD(fixed->dwFileVersionMS));
    return text;
}

// ---- The worker's side ----

struct RunDone {
    std::string report;   // the text kvhost doctor prints for the same run
    std::string verdict;  // its last line
    int exitStatus = 0;
    bool driverStuck = false;
    std::string stopped;  // doctor could not finish: why
};

template <class Payload>
void post(HWND window, UINT message, std::unique_ptr<Payload> payload) {
    // A window closed meanwhile takes no message; the payload goes with it.
    if (::PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(payload.get())))
        payload.release();
}

// Doctor's events as messages to the window, and the console's report of the
// same run beside them, for the clipboard and the file.
class WindowEvents : public kvhost::DoctorEvents {
public:
    explicit WindowEvents(HWND window) : window_(window) {}

    void heading(const std::string& text) override { report_.heading(text); }
    void checkBegins(Check check) override {
        ::PostMessageW(window_, kCheckBegins, static_cast<WPARAM>(check), 0);
    }
    void checkEnds(const CheckResult& result) override {
        report_.checkEnds(result);
        post(window_, kCheckEnds, std::make_unique<CheckResult>(result));
    }
    void verdict(std::size_t failed, std::size_t skipped, const std::string& sentence) override {
        report_.verdict(failed, skipped, sentence);
        verdict_ = sentence;
    }

    std::string text() const { return text_.str(); }
    const std::string& verdictSentence() const { return verdict_; }

private:
    HWND window_;
    std::ostringstream text_;
    kvhost::ReportWriter report_{text_};
    std::string verdict_;
};

// On a thread of its own, never joined: a driver call that never returns
// keeps it, and the window does not wait for it.
void startChecks(HWND window, kvhost::DoctorOptions options) {
    // std::system_error when no thread can be had: the caller says so.
    std::thread([window, options] {
        auto done = std::make_unique<RunDone>();
        WindowEvents events(window);
        try {
            const kvhost::DoctorOutcome outcome = kvhost::runDoctor(options, events);
            done->exitStatus = outcome.exitStatus;
            done->driverStuck = outcome.driverStuck;
        } catch (const std::exception& error) {
            // As kvhost doctor ends then: its exit status 3, the reason last.
            done->stopped = error.what();
            done->exitStatus = 3;
        }
        done->report = events.text();
        done->verdict = events.verdictSentence();
        post(window, kRunDone, std::move(done));
    }).detach();
}

// ---- The window ----

struct Row {
    Check check;
    bool running = false;
    ULONGLONG started = 0;
    CheckResult result;
    // Where the last layout put it, from the top of the rows' area unscrolled.
    int top = 0;
    int bottom = 0;
};

// Sizes at 96 dots per inch, scaled to the window's.
constexpr int kMargin = 10;
constexpr int kGap = 8;
constexpr int kControlHeight = 25;
constexpr int kRowGap = 10;

struct Window {
    HWND hwnd = nullptr;
    HWND addressLabel = nullptr;
    HWND address = nullptr;
    HWND checkButton = nullptr;
    HWND copyButton = nullptr;
    HWND saveButton = nullptr;
    HWND logButton = nullptr;
    HWND libraryButton = nullptr;
    HFONT font = nullptr;
    HFONT bold = nullptr;
    UINT dpi = 96;
    HWND lastFocus = nullptr;  // given back when the window is active again

    Options options;
    DoctorTexts texts{Language::english};
    kvhost::LibraryFinder finder{"kvdoctor"};
    kvhost::FoundLibrary library;  // the driver library that the next run loads
    bool libraryMissing = false;
    std::string libraryNotice;  // why no library was found, kept until one is

    bool running = false;
    bool driverStuck = false;  // a library that must never be unloaded
    bool firstRunDone = false;
    std::vector<Row> rows;
    std::string notice;   // one line above the rows: where the library is, what was saved
    std::string verdict;  // the run's last sentence
    std::string report;   // the last run's whole report
    int exitStatus = 0;

    int rowsTop = 0;     // where the painted part starts
    int rowsBottom = 0;  // and ends
    int scroll = 0;      // how far it is scrolled, in pixels
    int contentHeight = 0;
    int selected = -1;  // the row clicked, which Ctrl+C copies; -1 for none
};

int scaled(const Window& w, int size) {
    return ::MulDiv(size, static_cast<int>(w.dpi), 96);
}

UINT windowDpi(HWND hwnd) {
    // Windows 10 1607 and later; earlier ones have one DPI for the session.
    using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow != nullptr) return getDpiForWindow(hwnd);
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    return static_cast<UINT>(dpi);
}

// The system's message font at the window's DPI.
void makeFonts(Window& w) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    ::SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    LOGFONTW face = metrics.lfMessageFont;
    // The metrics come at the system's DPI; the window may be on another monitor.
    HDC screen = ::GetDC(nullptr);
    const int systemDpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    face.lfHeight = ::MulDiv(face.lfHeight, static_cast<int>(w.dpi), systemDpi);
    if (w.font != nullptr) ::DeleteObject(w.font);
    if (w.bold != nullptr) ::DeleteObject(w.bold);
    w.font = ::CreateFontIndirectW(&face);
    face.lfWeight = FW_BOLD;
    w.bold = ::CreateFontIndirectW(&face);
    for (HWND control : {w.addressLabel, w.address, w.checkButton, w.copyButton, w.saveButton,
                         w.logButton, w.libraryButton}) {
        if (control != nullptr)
            ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(w.font), TRUE);
    }
}

std::wstring text(const Window& w, Text id, std::initializer_list<std::string> values = {}) {
    return widen(w.texts(id, values));
}

Text nameOf(Check check) {
    static_assert(static_cast<int>(Text::nameDayLog) - static_cast<int>(Text::nameLibrary) + 1 ==
                      static_cast<int>(Check::count),
                  "a window name for every check, in the order of Check");
    return static_cast<Text>(static_cast<int>(Text::nameLibrary) + static_cast<int>(check));
}

// The state as a word, so that colour is never its only sign.
std::wstring stateWord(const Window& w, const Row& row) {
    if (row.running) {
        const ULONGLONG seconds = (::GetTickCount64() - row.started) / 1000;
        return text(w, Text::stateRunning,
                    {w.texts.limit(std::chrono::seconds(static_cast<long long>(seconds)))});
    }
    switch (row.result.state) {
        case CheckState::ok: return text(w, Text::stateOk);
        case CheckState::fail: return text(w, Text::stateFail);
        case CheckState::skipped: return text(w, Text::stateSkip);
    }
    return {};
}

// A high-contrast theme picks its own few colours; ours would fight it.
bool highContrast() {
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof contrast;
    return ::SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof contrast, &contrast, 0) &&
           (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

// The colour of a kind of text: ours on an ordinary theme, the theme's text
// colour on a high-contrast one. The state words carry the meaning anyway.
enum class Ink { text, quiet, running, ok, fail, failAdvice };
COLORREF colourOf(Ink ink) {
    if (highContrast()) return ::GetSysColor(COLOR_WINDOWTEXT);
    switch (ink) {
        case Ink::text: return ::GetSysColor(COLOR_WINDOWTEXT);
        case Ink::quiet: return RGB(80, 80, 80);
        case Ink::running: return RGB(0, 84, 166);
        case Ink::ok: return RGB(0, 122, 51);
        case Ink::fail: return RGB(190, 0, 0);
        case Ink::failAdvice: return RGB(150, 0, 0);
    }
    return ::GetSysColor(COLOR_WINDOWTEXT);
}

COLORREF stateColour(const Row& row) {
    if (row.running) return colourOf(Ink::running);
    switch (row.result.state) {
        case CheckState::ok: return colourOf(Ink::ok);
        case CheckState::fail: return colourOf(Ink::fail);
        case CheckState::skipped: return colourOf(Ink::quiet);
    }
    return colourOf(Ink::text);
}

HWND makeControl(const Window& w, const wchar_t* kind, const std::wstring& caption, DWORD style,
                 int id) {
    HWND control = ::CreateWindowExW(
        0, kind, caption.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, w.hwnd,
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), ::GetModuleHandleW(nullptr), nullptr);
    ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(w.font), FALSE);
    return control;
}

int textWidth(const Window& w, HFONT font, const std::wstring& caption) {
    HDC dc = ::GetDC(w.hwnd);
    HGDIOBJ old = ::SelectObject(dc, font);
    SIZE size{};
    ::GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    ::SelectObject(dc, old);
    ::ReleaseDC(w.hwnd, dc);
    return size.cx;
}

int buttonWidth(const Window& w, HWND button) {
    wchar_t caption[128];
    const int n = ::GetWindowTextW(button, caption, 128);
    std::wstring visible(caption, static_cast<std::size_t>(n));
    visible.erase(std::remove(visible.begin(), visible.end(), L'&'), visible.end());
    return std::max(scaled(w, 90), textWidth(w, w.font, visible) + scaled(w, 24));
}

// ---- Painting the rows ----

// One block of text, wrapped to `width`; its height. Draws it when `draw`.
int textBlock(HDC dc, HFONT font, const std::wstring& block, int x, int y, int width, bool draw) {
    if (block.empty()) return 0;
    const HGDIOBJ old = ::SelectObject(dc, font);
    RECT box{x, y, x + width, y};
    const UINT format = DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL;
    ::DrawTextW(dc, block.c_str(), static_cast<int>(block.size()), &box, format | DT_CALCRECT);
    if (draw) {
        box.right = x + width;
        ::DrawTextW(dc, block.c_str(), static_cast<int>(block.size()), &box, format);
    }
    ::SelectObject(dc, old);
    return box.bottom - box.top;
}

struct Columns {
    int name;
    int state;
    int detail;
    int detailWidth;
};

Columns columns(const Window& w, int clientWidth) {
    int nameWidth = 0, stateWidth = 0;
    for (int i = 0; i < static_cast<int>(Check::count); ++i)
        nameWidth =
            std::max(nameWidth, textWidth(w, w.bold, text(w, nameOf(static_cast<Check>(i)))));
    for (Text state : {Text::stateOk, Text::stateFail, Text::stateSkip})
        stateWidth = std::max(stateWidth, textWidth(w, w.bold, text(w, state)));
    stateWidth = std::max(stateWidth, textWidth(w, w.bold, text(w, Text::stateRunning, {"88 s"})));
    Columns c;
    c.name = scaled(w, kMargin);
    c.state = c.name + nameWidth + scaled(w, kGap * 2);
    c.detail = c.state + stateWidth + scaled(w, kGap * 2);
    c.detailWidth = std::max(scaled(w, 120), clientWidth - c.detail - scaled(w, kMargin));
    return c;
}

// A check that was not run says so in its state column; its figure then
// gives the reason alone, not "not run: " once more.
std::string shownFigure(const Window& w, const CheckResult& result) {
    if (result.state != CheckState::skipped) return result.figure;
    const std::string prefix = w.texts(Text::notRun, {""});
    return result.figure.compare(0, prefix.size(), prefix) == 0
               ? result.figure.substr(prefix.size())
               : result.figure;
}

// Lays out (and with `draw`, paints) everything below the address row;
// returns the height it takes.
int paintContent(Window& w, HDC dc, int top, int clientWidth, bool draw) {
    const Columns c = columns(w, clientWidth);
    const int fullWidth = clientWidth - 2 * scaled(w, kMargin);
    int y = top;
    ::SetBkMode(dc, TRANSPARENT);
    if (!w.notice.empty()) {
        ::SetTextColor(dc, colourOf(Ink::quiet));
        y +=
            textBlock(dc, w.font, widen(w.notice), c.name, y, fullWidth, draw) + scaled(w, kRowGap);
    }
    for (std::size_t i = 0; i < w.rows.size(); ++i) {
        Row& row = w.rows[i];
        const int rowTop = y;
        // The selected row as the system shows a selection; its height is
        // the last layout's, which every refresh makes before it paints.
        const bool selected = static_cast<int>(i) == w.selected;
        if (selected && draw) {
            const int half = scaled(w, kRowGap) / 2;
            RECT band{0, rowTop - half, clientWidth, rowTop + row.bottom - row.top + half};
            ::FillRect(dc, &band, ::GetSysColorBrush(COLOR_HIGHLIGHT));
        }
        auto ink = [&](COLORREF colour) {
            ::SetTextColor(dc, selected ? ::GetSysColor(COLOR_HIGHLIGHTTEXT) : colour);
        };
        ink(colourOf(Ink::text));
        int nameHeight = textBlock(dc, w.bold, text(w, nameOf(row.check)), c.name, rowTop,
                                   c.state - c.name - scaled(w, kGap), draw);
        ink(stateColour(row));
        textBlock(dc, w.bold, stateWord(w, row), c.state, rowTop, c.detail - c.state, draw);
        int detailY = rowTop;
        ink(colourOf(Ink::text));
        detailY += textBlock(dc, w.font, widen(shownFigure(w, row.result)), c.detail, detailY,
                             c.detailWidth, draw);
        if (!row.result.advice.empty()) {
            ink(colourOf(row.result.state == CheckState::fail ? Ink::failAdvice : Ink::quiet));
            detailY += scaled(w, 2);
            detailY += textBlock(dc, w.bold, widen(row.result.advice), c.detail, detailY,
                                 c.detailWidth, draw);
        }
        ink(colourOf(Ink::quiet));
        for (const std::string& line : row.result.lines)
            detailY += textBlock(dc, w.font, widen(line), c.detail, detailY, c.detailWidth, draw);
        const int rowBottom = std::max(rowTop + nameHeight, detailY);
        row.top = rowTop - top;
        row.bottom = rowBottom - top;
        y = rowBottom + scaled(w, kRowGap);
    }
    if (!w.verdict.empty()) {
        ::SetTextColor(dc, colourOf(w.exitStatus == 0 ? Ink::ok : Ink::fail));
        y += textBlock(dc, w.bold, widen(w.verdict), c.name, y, fullWidth, draw) +
             scaled(w, kRowGap);
    } else if (w.running) {
        ::SetTextColor(dc, colourOf(Ink::running));
        y += textBlock(dc, w.font, text(w, Text::checking), c.name, y, fullWidth, draw);
    }
    return y - top;
}

void updateScroll(Window& w) {
    RECT client;
    ::GetClientRect(w.hwnd, &client);
    HDC dc = ::GetDC(w.hwnd);
    w.contentHeight = paintContent(w, dc, 0, client.right, false);
    ::ReleaseDC(w.hwnd, dc);
    const int page = std::max(0, w.rowsBottom - w.rowsTop);
    w.scroll = std::clamp(w.scroll, 0, std::max(0, w.contentHeight - page));
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    info.nMin = 0;
    info.nMax = std::max(0, w.contentHeight - 1);
    info.nPage = static_cast<UINT>(page);
    info.nPos = w.scroll;
    ::SetScrollInfo(w.hwnd, SB_VERT, &info, TRUE);
}

void refresh(Window& w) {
    updateScroll(w);
    RECT area;
    ::GetClientRect(w.hwnd, &area);
    area.top = w.rowsTop;
    area.bottom = w.rowsBottom;
    ::InvalidateRect(w.hwnd, &area, TRUE);
}

void scrollTo(Window& w, int position) {
    w.scroll = position;
    refresh(w);
}

// ---- Layout ----

void layout(Window& w) {
    RECT client;
    ::GetClientRect(w.hwnd, &client);
    const int margin = scaled(w, kMargin), gap = scaled(w, kGap),
              height = scaled(w, kControlHeight);
    const int width = client.right;

    wchar_t caption[128];
    const int n = ::GetWindowTextW(w.addressLabel, caption, 128);
    std::wstring label(caption, static_cast<std::size_t>(n));
    label.erase(std::remove(label.begin(), label.end(), L'&'), label.end());
    const int labelWidth = textWidth(w, w.font, label);
    const int checkWidth = buttonWidth(w, w.checkButton);
    int x = margin;
    ::MoveWindow(w.addressLabel, x, margin + scaled(w, 4), labelWidth, height, TRUE);
    x += labelWidth + gap;
    const int fieldWidth = std::max(scaled(w, 80), width - x - gap - checkWidth - margin);
    ::MoveWindow(w.address, x, margin, fieldWidth, height, TRUE);
    ::MoveWindow(w.checkButton, x + fieldWidth + gap, margin, checkWidth, height, TRUE);

    const int bottomY = client.bottom - margin - height;
    x = margin;
    for (HWND button : {w.copyButton, w.saveButton, w.logButton, w.libraryButton}) {
        if (!::IsWindowVisible(button)) continue;
        const int buttonW = buttonWidth(w, button);
        ::MoveWindow(button, x, bottomY, buttonW, height, TRUE);
        x += buttonW + gap;
    }
    w.rowsTop = margin + height + margin;
    w.rowsBottom = std::max(w.rowsTop, bottomY - margin);
    updateScroll(w);
    ::InvalidateRect(w.hwnd, nullptr, TRUE);
}

// ---- Running ----

// The title names the library that the next run loads, by the version its
// resource gives and the width that this program, and so the library, has.
void updateTitle(Window& w) {
    const std::string version = w.libraryMissing ? std::string() : fileVersion(w.library.path);
    const std::wstring title =
        version.empty() ? text(w, Text::windowTitleNoLibrary)
                        : text(w, Text::windowTitle, {version, std::to_string(sizeof(void*) * 8)});
    ::SetWindowTextW(w.hwnd, title.c_str());
}

void noteLibrary(Window& w) {
    w.libraryMissing =
        w.library.trouble != kvhost::ArchiveTrouble::none || !fileExists(w.library.path);
    w.libraryNotice.clear();
    if (w.library.trouble != kvhost::ArchiveTrouble::none) {
        w.libraryNotice = kvhost::archiveTroubleText(w.library, w.texts);
    } else if (w.libraryMissing) {
        w.libraryNotice = w.texts(Text::libraryMissing, {w.library.path, kvhost::kLibraryFileName});
    } else if (!w.library.archive.empty()) {
        w.notice =
            w.texts(Text::libraryFromArchive, {w.library.archive, w.finder.temporaryFolder()});
    }
    if (w.libraryMissing) {
        w.notice = w.libraryNotice;
        ::ShowWindow(w.libraryButton, SW_SHOW);
    }
    updateTitle(w);
}

// The address as typed, without the spaces around it; "" when none.
std::string typedAddress(const Window& w) {
    const int length = ::GetWindowTextLengthW(w.address);
    std::wstring typed(static_cast<std::size_t>(length) + 1, L'\0');
    ::GetWindowTextW(w.address, typed.data(), length + 1);
    typed.resize(static_cast<std::size_t>(std::max(0, length)));
    const std::size_t first = typed.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return {};
    return narrow(typed.substr(first, typed.find_last_not_of(L" \t") - first + 1));
}

void setReportButtons(const Window& w, bool enabled) {
    ::EnableWindow(w.copyButton, enabled);
    ::EnableWindow(w.saveButton, enabled);
}

void startRun(Window& w) {
    if (w.running) return;
    const std::string address = typedAddress(w);
    if (address.empty()) {
        // An empty address would only be refused by the driver's setting;
        // what to type is said here, and nothing is remembered.
        w.notice = w.texts(Text::addressNeeded, {w.texts(Text::addressHint)});
        ::SetFocus(w.address);
        refresh(w);
        // A script waits for a run that cannot start: it ends as doctor does
        // when it could not finish.
        if (w.options.run && w.options.exitAfterRun && !w.firstRunDone) ::DestroyWindow(w.hwnd);
        return;
    }
    // A script's address is its own; the one a person typed stays.
    if (!w.options.exitAfterRun) rememberAddress(address);

    // The last run's report goes with its rows: nothing can copy or save it
    // as though it were this run's.
    w.running = true;
    w.rows.clear();
    w.selected = -1;
    w.verdict.clear();
    w.report.clear();
    w.scroll = 0;
    setReportButtons(w, false);
    if (!w.libraryMissing && w.library.archive.empty()) w.notice.clear();
    if (w.libraryMissing) w.notice = w.libraryNotice;
    ::SetFocus(w.address);
    ::EnableWindow(w.checkButton, FALSE);
    ::EnableWindow(w.libraryButton, FALSE);
    ::SetTimer(w.hwnd, kSecondsTimer, 1000, nullptr);
    refresh(w);
    kvhost::DoctorOptions options{w.library, address, kvhost::doctorLimitsFromEnvironment(),
                                  w.texts.language()};
    options.forWindow = true;
    try {
        startChecks(w.hwnd, options);
    } catch (const std::exception& error) {
        // No thread for the checks: the window stays usable and says why.
        ::KillTimer(w.hwnd, kSecondsTimer);
        w.running = false;
        w.verdict = w.texts(Text::doctorStopped, {error.what()});
        w.exitStatus = 3;
        ::EnableWindow(w.checkButton, TRUE);
        ::EnableWindow(w.libraryButton, TRUE);
        refresh(w);
        if (w.options.exitAfterRun && !w.firstRunDone) ::DestroyWindow(w.hwnd);
    }
}

// What to say about it.
std::string saveReport(const Window& w, const std::wstring& path) {
    const std::string error = writeFile(path, w.report);
    return error.empty() ? w.texts(Text::reportSaved, {narrow(path)})
                         : w.texts(Text::cannotSave, {narrow(path), error});
}

// Another program (a remote desktop's clipboard reader, most often) may hold
// the clipboard for a moment.
bool openClipboard(HWND owner) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (::OpenClipboard(owner)) return true;
        ::Sleep(30);
    }
    return false;
}

// Puts `wide` on the clipboard as text; false when the clipboard could not
// be had.
bool putTextOnClipboard(const Window& w, const std::wstring& wide) {
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) return false;
    void* at = ::GlobalLock(memory);
    if (at == nullptr) {
        ::GlobalFree(memory);
        return false;
    }
    std::memcpy(at, wide.c_str(), bytes);
    ::GlobalUnlock(memory);
    if (!openClipboard(w.hwnd)) {
        ::GlobalFree(memory);
        return false;
    }
    ::EmptyClipboard();
    // The clipboard owns the memory from here on.
    const bool placed = ::SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    if (!placed) ::GlobalFree(memory);
    ::CloseClipboard();
    return placed;
}

bool putOnClipboard(Window& w) {
    return !w.report.empty() && putTextOnClipboard(w, widen(w.report));
}

// The notice after a run's end: what is still missing comes first.
void noticeAfterRun(Window& w, const std::string& done) {
    std::string notice = w.libraryMissing ? w.libraryNotice : std::string();
    if (!done.empty()) notice += (notice.empty() ? "" : " ") + done;
    if (!notice.empty()) w.notice = notice;
}

// A click on a row selects it, a click elsewhere in the results none; the
// window takes the focus, so that Ctrl+C and the arrows reach it.
void onClick(Window& w, int y) {
    if (y < w.rowsTop || y >= w.rowsBottom) return;
    const int at = y - w.rowsTop + w.scroll;
    w.selected = -1;
    const int gap = scaled(w, kRowGap);
    for (std::size_t i = 0; i < w.rows.size(); ++i) {
        if (at >= w.rows[i].top - gap / 2 && at < w.rows[i].bottom + gap / 2)
            w.selected = static_cast<int>(i);
    }
    ::SetFocus(w.hwnd);
    refresh(w);
}

// The selected row's lines of the report, as doctor prints them.
void copyRow(Window& w) {
    if (w.selected < 0 || w.selected >= static_cast<int>(w.rows.size())) return;
    const Row& row = w.rows[static_cast<std::size_t>(w.selected)];
    if (row.running) return;
    std::ostringstream line;
    kvhost::ReportWriter(line).checkEnds(row.result);
    const std::wstring wide = widen(withCrLf(line.str()));
    if (putTextOnClipboard(w, wide)) w.notice = w.texts(Text::rowCopied);
    refresh(w);
}

void copyReport(Window& w) {
    if (w.running || w.report.empty()) return;
    if (putOnClipboard(w)) noticeAfterRun(w, w.texts(Text::reportCopied));
    refresh(w);
}

// The system's dialog for a file, owned by the window: `file` holds the name
// it starts with and gets the one chosen; `filter` is the dialog's list of
// kinds ("name\0pattern\0\0"). Both must outlive the dialog.
OPENFILENAMEW fileDialog(const Window& w, std::wstring& file, const std::wstring& filter,
                         DWORD flags) {
    file.resize(MAX_PATH * 4, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = w.hwnd;
    dialog.lpstrFilter = filter.c_str();
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.Flags = flags | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    return dialog;
}

void askAndSave(Window& w) {
    if (w.running || w.report.empty()) return;
    std::wstring file = reportFileName();
    const std::wstring kind = text(w, Text::textFilesFilter);
    const std::wstring filter = kind + L" (*.txt)" + L'\0' + L"*.txt" + L'\0' + L'\0';
    OPENFILENAMEW dialog = fileDialog(w, file, filter, OFN_OVERWRITEPROMPT);
    dialog.lpstrDefExt = L"txt";
    if (!::GetSaveFileNameW(&dialog)) return;
    noticeAfterRun(w, saveReport(w, file.c_str()));
    refresh(w);
}

// Today's day log of this account, the file doctor reads, in the system's
// viewer for text files.
void openDayLog(Window& w) {
    const std::string path = kvhost::DayLogCursor().path();
    if (!fileExists(path)) {
        w.notice = w.texts(Text::noLogYet, {path});
        refresh(w);
        return;
    }
    const std::wstring file = widen(path);
    const auto opened = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(w.hwnd, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // .log may have no program of its own on this system; Notepad reads it.
    if (opened <= 32) {
        const std::wstring quoted = L"\"" + file + L"\"";
        ::ShellExecuteW(w.hwnd, nullptr, L"notepad.exe", quoted.c_str(), nullptr, SW_SHOWNORMAL);
    }
}

// A library is found: the rows of the run without it go, and the checks run
// again with it.
void libraryChosen(Window& w) {
    w.rows.clear();
    w.selected = -1;
    w.verdict.clear();
    w.report.clear();
    setReportButtons(w, false);
    updateTitle(w);
    refresh(w);
    startRun(w);
}

void chooseLibrary(Window& w) {
    if (w.running) return;
    std::wstring file;
    const std::wstring kind = text(w, Text::chooseLibraryFilter);
    const std::wstring filter = kind + L" (*.dll, *.zip)" + L'\0' + L"*.dll;*.zip" + L'\0' + L'\0';
    OPENFILENAMEW dialog = fileDialog(w, file, filter, OFN_FILEMUSTEXIST);
    if (!::GetOpenFileNameW(&dialog)) return;
    w.library = w.finder.find(narrow(file.c_str()));
    w.notice.clear();
    noteLibrary(w);
    if (w.libraryMissing) {
        refresh(w);
        return;
    }
    ::SetFocus(w.address);
    libraryChosen(w);
}

// ---- Messages ----

Window* windowOf(HWND hwnd) {
    return reinterpret_cast<Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void onCreate(Window& w) {
    w.dpi = windowDpi(w.hwnd);
    makeFonts(w);
    w.addressLabel = makeControl(w, L"STATIC", text(w, Text::addressLabel), SS_LEFT, kAddressLabel);
    // Its text comes once it has its width (onShown): an edit given its text
    // while it has none keeps it scrolled to the end.
    w.address =
        makeControl(w, L"EDIT", L"", WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, kAddressField);
    w.checkButton = makeControl(w, L"BUTTON", text(w, Text::checkButton),
                                WS_TABSTOP | BS_DEFPUSHBUTTON, kCheckButton);
    w.copyButton = makeControl(w, L"BUTTON", text(w, Text::copyButton), WS_TABSTOP, kCopyButton);
    w.saveButton = makeControl(w, L"BUTTON", text(w, Text::saveButton), WS_TABSTOP, kSaveButton);
    w.logButton = makeControl(w, L"BUTTON", text(w, Text::logButton), WS_TABSTOP, kLogButton);
    w.libraryButton =
        makeControl(w, L"BUTTON", text(w, Text::chooseLibraryButton), WS_TABSTOP, kLibraryButton);
    ::ShowWindow(w.libraryButton, SW_HIDE);
    setReportButtons(w, false);
    // What to type, shown in the empty field (comctl32 6, the manifest's).
    ::SendMessageW(w.address, EM_SETCUEBANNER, TRUE,
                   reinterpret_cast<LPARAM>(text(w, Text::addressHint).c_str()));
    noteLibrary(w);
}

void onShown(Window& w) {
    ::SetWindowTextW(w.address, widen(w.options.address.value_or(lastAddress())).c_str());
    ::SendMessageW(w.address, EM_SETSEL, 0, -1);
    ::SetFocus(w.address);
}

void onCommand(Window& w, int id) {
    switch (id) {
        case kCheckButton: startRun(w); break;
        // Escape, as in a dialog.
        case IDCANCEL: ::PostMessageW(w.hwnd, WM_CLOSE, 0, 0); break;
        case kCopyButton: copyReport(w); break;
        case kSaveButton: askAndSave(w); break;
        case kLogButton: openDayLog(w); break;
        case kLibraryButton:
            chooseLibrary(w);
            layout(w);
            break;
        default: break;
    }
}

void onCheckBegins(Window& w, Check check) {
    Row row;
    row.check = check;
    row.running = true;
    row.started = ::GetTickCount64();
    row.result.check = check;
    w.rows.push_back(row);
    refresh(w);
}

void onCheckEnds(Window& w, std::unique_ptr<CheckResult> result) {
    // A skipped check never began: it gets its row now.
    if (w.rows.empty() || !w.rows.back().running || w.rows.back().check != result->check) {
        onCheckBegins(w, result->check);
    }
    w.rows.back().running = false;
    w.rows.back().result = std::move(*result);
    refresh(w);
}

void onRunDone(Window& w, std::unique_ptr<RunDone> done) {
    ::KillTimer(w.hwnd, kSecondsTimer);
    w.running = false;
    w.driverStuck = w.driverStuck || done->driverStuck;
    w.exitStatus = done->exitStatus;
    w.report = done->report;
    w.verdict =
        done->stopped.empty() ? done->verdict : w.texts(Text::doctorStopped, {done->stopped});
    if (!done->stopped.empty()) w.report += "kvhost: " + done->stopped + "\n";
    w.report = withCrLf(w.report);
    ::EnableWindow(w.checkButton, TRUE);
    ::EnableWindow(w.libraryButton, TRUE);
    setReportButtons(w, true);
    // The report is what support asks for: it is ready to paste the moment
    // the checks end, and the button copies it again.
    std::string notice = putOnClipboard(w) ? w.texts(Text::reportCopied) : std::string();
    if (!w.options.save.empty())
        notice += (notice.empty() ? "" : " ") + saveReport(w, widen(w.options.save));
    noticeAfterRun(w, notice);
    refresh(w);
    // The last row and the verdict in sight.
    scrollTo(w, w.contentHeight);
    const bool first = !w.firstRunDone;
    w.firstRunDone = true;
    if (first && w.options.exitAfterRun) ::DestroyWindow(w.hwnd);
}

void onPaint(Window& w) {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(w.hwnd, &paint);
    RECT client;
    ::GetClientRect(w.hwnd, &client);
    // Drawn off screen, then copied: the seconds tick without flicker.
    const int height = std::max(1, w.rowsBottom - w.rowsTop);
    HDC buffer = ::CreateCompatibleDC(dc);
    HBITMAP bitmap = ::CreateCompatibleBitmap(dc, std::max(1L, client.right), height);
    HGDIOBJ oldBitmap = ::SelectObject(buffer, bitmap);
    RECT area{0, 0, client.right, height};
    ::FillRect(buffer, &area, ::GetSysColorBrush(COLOR_WINDOW));
    HGDIOBJ oldFont = ::SelectObject(buffer, w.font);
    paintContent(w, buffer, -w.scroll, client.right, true);
    ::BitBlt(dc, 0, w.rowsTop, client.right, height, buffer, 0, 0, SRCCOPY);
    ::SelectObject(buffer, oldFont);
    ::SelectObject(buffer, oldBitmap);
    ::DeleteObject(bitmap);
    ::DeleteDC(buffer);
    ::EndPaint(w.hwnd, &paint);
}

void onScroll(Window& w, int request) {
    const int line = scaled(w, 20), page = std::max(line, w.rowsBottom - w.rowsTop - line);
    SCROLLINFO info{};
    info.cbSize = sizeof info;
    info.fMask = SIF_TRACKPOS;
    ::GetScrollInfo(w.hwnd, SB_VERT, &info);
    switch (request) {
        case SB_LINEUP: scrollTo(w, w.scroll - line); break;
        case SB_LINEDOWN: scrollTo(w, w.scroll + line); break;
        case SB_PAGEUP: scrollTo(w, w.scroll - page); break;
        case SB_PAGEDOWN: scrollTo(w, w.scroll + page); break;
        case SB_TOP: scrollTo(w, 0); break;
        case SB_BOTTOM: scrollTo(w, w.contentHeight); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: scrollTo(w, info.nTrackPos); break;
        default: break;
    }
}

// The results scroll from the keyboard wherever the focus is: Page Up and
// Page Down, Ctrl+Home and Ctrl+End, and Home and End away from the field,
// where they move its caret. True when the key was taken.
bool scrollKey(Window& w, const MSG& message) {
    if (message.message != WM_KEYDOWN) return false;
    const bool control = (::GetKeyState(VK_CONTROL) & 0x8000) != 0;
    const bool inField = message.hwnd == w.address;
    // The results themselves have the focus after a click on a row.
    if (message.hwnd == w.hwnd) {
        if (control && (message.wParam == 'C' || message.wParam == VK_INSERT)) {
            copyRow(w);
            return true;
        }
        const int count = static_cast<int>(w.rows.size());
        if ((message.wParam == VK_UP || message.wParam == VK_DOWN) && count > 0 && !control) {
            const int step = message.wParam == VK_UP ? -1 : 1;
            w.selected = std::clamp(w.selected < 0 ? 0 : w.selected + step, 0, count - 1);
            const Row& row = w.rows[static_cast<std::size_t>(w.selected)];
            const int page = w.rowsBottom - w.rowsTop;
            if (row.top < w.scroll)
                scrollTo(w, row.top);
            else if (row.bottom > w.scroll + page)
                scrollTo(w, row.bottom - page);
            else
                refresh(w);
            return true;
        }
    }
    int request = -1;
    switch (message.wParam) {
        case VK_PRIOR: request = SB_PAGEUP; break;
        case VK_NEXT: request = SB_PAGEDOWN; break;
        case VK_HOME:
            if (control || !inField) request = SB_TOP;
            break;
        case VK_END:
            if (control || !inField) request = SB_BOTTOM;
            break;
        case VK_UP:
            if (control) request = SB_LINEUP;
            break;
        case VK_DOWN:
            if (control) request = SB_LINEDOWN;
            break;
        default: break;
    }
    if (request < 0) return false;
    onScroll(w, request);
    return true;
}

// Enter presses the button that has the focus, as in a dialog, and
// «Check» from anywhere else.
LRESULT defaultButton(const Window& w) {
    HWND focus = ::GetFocus();
    for (HWND button : {w.copyButton, w.saveButton, w.logButton, w.libraryButton}) {
        if (focus == button && ::IsWindowEnabled(button))
            return MAKELRESULT(::GetDlgCtrlID(button), DC_HASDEFID);
    }
    return MAKELRESULT(kCheckButton, DC_HASDEFID);
}

// The narrowest the window may be: the row of buttons at the bottom whole.
POINT smallestSize(const Window& w) {
    int width = 2 * scaled(w, kMargin);
    for (HWND button : {w.copyButton, w.saveButton, w.logButton, w.libraryButton}) {
        if (button != nullptr && ::IsWindowVisible(button))
            width += buttonWidth(w, button) + scaled(w, kGap);
    }
    RECT frame{0, 0, std::max(scaled(w, 480), width), scaled(w, 320)};
    ::AdjustWindowRectEx(&frame, static_cast<DWORD>(::GetWindowLongPtrW(w.hwnd, GWL_STYLE)), FALSE,
                         static_cast<DWORD>(::GetWindowLongPtrW(w.hwnd, GWL_EXSTYLE)));
    return {frame.right - frame.left + ::GetSystemMetrics(SM_CXVSCROLL), frame.bottom - frame.top};
}

// A window that is not a dialog keeps no focus of its own across
// activations: the control that had it gets it back.
void onActivate(Window& w, bool active) {
    if (!active) {
        HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(w.hwnd, focus)) w.lastFocus = focus;
    } else {
        ::SetFocus(w.lastFocus != nullptr && ::IsWindowEnabled(w.lastFocus) ? w.lastFocus
                                                                            : w.address);
    }
}

void onDpiChanged(Window& w, UINT dpi, const RECT& suggested) {
    w.dpi = dpi;
    makeFonts(w);
    ::SetWindowPos(w.hwnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                   suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    layout(w);
}

LRESULT handleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* w = static_cast<Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        w->hwnd = hwnd;
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w));
    }
    Window* w = windowOf(hwnd);
    if (w == nullptr) return ::DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
        case WM_CREATE: onCreate(*w); return 0;
        case WM_SIZE: layout(*w); return 0;
        case WM_COMMAND: onCommand(*w, LOWORD(wParam)); return 0;
        case WM_PAINT: onPaint(*w); return 0;
        case WM_VSCROLL: onScroll(*w, LOWORD(wParam)); return 0;
        case WM_LBUTTONDOWN: onClick(*w, GET_Y_LPARAM(lParam)); return 0;
        case WM_MOUSEWHEEL:
            scrollTo(*w, w->scroll - GET_WHEEL_DELTA_WPARAM(wParam) * scaled(*w, 60) / WHEEL_DELTA);
            return 0;
        case WM_TIMER: refresh(*w); return 0;
        case WM_ACTIVATE: onActivate(*w, LOWORD(wParam) != WA_INACTIVE); return 0;
        case WM_CTLCOLORSTATIC:
            ::SetBkColor(reinterpret_cast<HDC>(wParam), ::GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        case WM_GETMINMAXINFO:
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = smallestSize(*w);
            return 0;
        case DM_GETDEFID: return defaultButton(*w);
        case WM_SETTINGCHANGE:
        case WM_SYSCOLORCHANGE:
            // A high-contrast theme turned on or off.
            refresh(*w);
            return 0;
        case WM_DPICHANGED:
            onDpiChanged(*w, HIWORD(wParam), *reinterpret_cast<RECT*>(lParam));
            return 0;
        case kCheckBegins: onCheckBegins(*w, static_cast<Check>(wParam)); return 0;
        case kCheckEnds:
            onCheckEnds(*w, std::unique_ptr<CheckResult>(reinterpret_cast<CheckResult*>(lParam)));
            return 0;
        case kRunDone:
            onRunDone(*w, std::unique_ptr<RunDone>(reinterpret_cast<RunDone*>(lParam)));
            return 0;
        case WM_DESTROY:
            // Closed before a run ended: doctor could not finish, and a
            // script that waited for the first run must not read it as passed.
            ::PostQuitMessage(
                w->running || (w->options.exitAfterRun && !w->firstRunDone) ? 3 : w->exitStatus);
            return 0;
        default: return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

// No exception may cross the system's frames back to the message loop.
LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    try {
        return handleMessage(hwnd, message, wParam, lParam);
    } catch (...) {
        return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

bool removeTemporaryFolder(const std::string& folder) {
    if (folder.empty()) return true;
    std::error_code error;
    std::filesystem::remove_all(std::filesystem::path(widen(folder)), error);
    return !error;
}

std::wstring programPath() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) return std::wstring(path.data(), n);
        path.resize(path.size() * 2);
    }
}

// The library in the temporary folder stays loaded, and so cannot be
// removed, until this process is gone: a second kvdoctor, with no window,
// waits for that and removes the folder.
void removeAfterExit(const std::string& folder) {
    const std::wstring self = programPath();
    std::wstring command = L"\"" + self + L"\" --remove-folder \"" + widen(folder) +
                           L"\" --after " + std::to_wstring(::GetCurrentProcessId());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(self.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &startup, &process)) {
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
    }
}

// The second kvdoctor's whole work. Only a folder of kvdoctor's own in the
// system's temporary folder is removed, whoever asks.
int removeFolderAfter(const std::string& folder, DWORD processId) {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    const std::wstring own = std::wstring(base, n > MAX_PATH ? 0 : n) + L"kvdoctor-";
    const std::wstring path = widen(folder);
    if (n == 0 || path.size() <= own.size() ||
        ::CompareStringOrdinal(path.c_str(), static_cast<int>(own.size()), own.c_str(),
                               static_cast<int>(own.size()), TRUE) != CSTR_EQUAL ||
        path.find(L"..") != std::wstring::npos) {
        return 2;
    }
    const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (process != nullptr) {
        ::WaitForSingleObject(process, INFINITE);
        ::CloseHandle(process);
    }
    // The system unmaps the library a moment after the process is gone.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (removeTemporaryFolder(folder)) return 0;
        ::Sleep(100);
    }
    return 1;
}

// The size the window starts with, at the system's DPI, within the work
// area of the screen, and centred on it.
RECT startRectangle() {
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    RECT area{0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int areaWidth = area.right - area.left, areaHeight = area.bottom - area.top;
    const int width = std::min(::MulDiv(900, dpi, 96), areaWidth);
    const int height = std::min(::MulDiv(560, dpi, 96), areaHeight);
    const int left = area.left + (areaWidth - width) / 2,
              top = area.top + (areaHeight - height) / 2;
    return {left, top, left + width, top + height};
}

int run(HINSTANCE instance, int show) {
    Window w;
    Language language = kvhost::systemLanguage();
    try {
        w.options = parseArguments();
        language = w.options.language.value_or(language);
    } catch (const UsageError& error) {
        const std::wstring message =
            widen(DoctorTexts(language)(Text::windowUsage, {error.what()}));
        ::MessageBoxW(nullptr, message.c_str(), L"kvdoctor", MB_ICONERROR | MB_OK);
        return 2;
    }
    if (!w.options.removeFolder.empty())
        return removeFolderAfter(w.options.removeFolder, w.options.after);
    w.texts = DoctorTexts(language);
    w.library = w.finder.find(w.options.library);

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
    ::InitCommonControlsEx(&controls);

    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.hIcon = ::LoadIconW(nullptr, IDI_APPLICATION);
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kWindowClass;
    ::RegisterClassExW(&windowClass);

    // The title names the library once the window has looked for it.
    const std::wstring title = text(w, Text::windowTitleNoLibrary);
    // A monitor of another DPI resizes it.
    const RECT start = startRectangle();
    HWND hwnd = ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VSCROLL,
                                  start.left, start.top, start.right - start.left,
                                  start.bottom - start.top, nullptr, nullptr, instance, &w);
    if (hwnd == nullptr) return 3;
    ::ShowWindow(hwnd, show);
    onShown(w);
    ::UpdateWindow(hwnd);
    if (w.options.run) startRun(w);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (scrollKey(w, message)) continue;
        // Tab, Shift+Tab, the access keys, Enter and Escape, as in a dialog.
        if (::IsDialogMessageW(hwnd, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    const int exitStatus = static_cast<int>(message.wParam);
    // A check still running, or a driver call that never came back, is not
    // waited for, nor is the library unloaded under it.
    if (w.running || w.driverStuck) {
        if (!w.finder.temporaryFolder().empty()) removeAfterExit(w.finder.temporaryFolder());
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exitStatus));
    }
    w.finder.removeFolder();
    if (w.font != nullptr) ::DeleteObject(w.font);
    if (w.bold != nullptr) ::DeleteObject(w.bold);
    return exitStatus;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    try {
        return run(instance, show);
    } catch (const std::exception& error) {
        ::MessageBoxW(nullptr, widen(error.what()).c_str(), L"kvdoctor", MB_ICONERROR | MB_OK);
    } catch (...) {
        ::MessageBoxW(nullptr, L"an unexpected error", L"kvdoctor", MB_ICONERROR | MB_OK);
    }
    return 3;
}
