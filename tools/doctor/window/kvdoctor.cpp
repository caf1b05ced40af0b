// kvdoctor.exe: `kvhost doctor` in a window, for the people who are called
// when "the terminal does not connect" and work in windows, not consoles.
// The checks, their texts and their advice are doctor's own (Doctor.h); this
// file is one more view of its events, beside the console's report.
//
//   kvdoctor [--address ADDRESS] [--library PATH] [--lang ru|en] [--run] [--save FILE] [--exit]
//
// --run starts the checks at once, --save FILE writes each run's report there
// (UTF-8) and --exit closes the window after the first run with doctor's exit
// status: together they let a test or a script drive the window.

#include "AddinComponent.h"
#include "DayLog.h"
#include "Doctor.h"
#include "DoctorAdvice.h"
#include "DoctorTexts.h"
#include "LibraryFinder.h"
#include "HostAbi.h"
#include "ToolSystem.h"
#include "WideText.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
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

enum ControlId : int {
    kCheckButton = IDOK,  // Enter in the address field presses it
    kAddressLabel = 100,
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

// The report's bytes as they are: UTF-8, LF, as kvhost doctor prints them.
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

COLORREF stateColour(const Row& row) {
    if (row.running) return RGB(0, 84, 166);
    switch (row.result.state) {
        case CheckState::ok: return RGB(0, 122, 51);
        case CheckState::fail: return RGB(190, 0, 0);
        case CheckState::skipped: return RGB(105, 105, 105);
    }
    return RGB(0, 0, 0);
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
    ::SelectObject(dc, font);
    RECT box{x, y, x + width, y};
    const UINT format = DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL;
    ::DrawTextW(dc, block.c_str(), static_cast<int>(block.size()), &box, format | DT_CALCRECT);
    if (draw) {
        box.right = x + width;
        ::DrawTextW(dc, block.c_str(), static_cast<int>(block.size()), &box, format);
    }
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

// Lays out (and with `draw`, paints) everything below the address row;
// returns the height it takes.
int paintContent(Window& w, HDC dc, int top, int clientWidth, bool draw) {
    const Columns c = columns(w, clientWidth);
    const int fullWidth = clientWidth - 2 * scaled(w, kMargin);
    int y = top;
    ::SetBkMode(dc, TRANSPARENT);
    if (!w.notice.empty()) {
        ::SetTextColor(dc, RGB(60, 60, 60));
        y +=
            textBlock(dc, w.font, widen(w.notice), c.name, y, fullWidth, draw) + scaled(w, kRowGap);
    }
    for (const Row& row : w.rows) {
        const int rowTop = y;
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        int nameHeight = textBlock(dc, w.bold, text(w, nameOf(row.check)), c.name, rowTop,
                                   c.state - c.name - scaled(w, kGap), draw);
        ::SetTextColor(dc, stateColour(row));
        textBlock(dc, w.bold, stateWord(w, row), c.state, rowTop, c.detail - c.state, draw);
        int detailY = rowTop;
        ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
        detailY +=
            textBlock(dc, w.font, widen(row.result.figure), c.detail, detailY, c.detailWidth, draw);
        if (!row.result.advice.empty()) {
            ::SetTextColor(dc,
                           row.result.state == CheckState::fail ? RGB(150, 0, 0) : RGB(60, 60, 60));
            detailY += scaled(w, 2);
            detailY += textBlock(dc, w.bold, widen(row.result.advice), c.detail, detailY,
                                 c.detailWidth, draw);
        }
        ::SetTextColor(dc, RGB(80, 80, 80));
        for (const std::string& line : row.result.lines)
            detailY += textBlock(dc, w.font, widen(line), c.detail, detailY, c.detailWidth, draw);
        y = std::max(rowTop + nameHeight, detailY) + scaled(w, kRowGap);
    }
    if (!w.verdict.empty()) {
        ::SetTextColor(dc, w.exitStatus == 0 ? RGB(0, 122, 51) : RGB(190, 0, 0));
        y += textBlock(dc, w.bold, widen(w.verdict), c.name, y, fullWidth, draw) +
             scaled(w, kRowGap);
    } else if (w.running) {
        ::SetTextColor(dc, RGB(0, 84, 166));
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

void noteLibrary(Window& w) {
    w.libraryMissing =
        w.library.trouble != kvhost::ArchiveTrouble::none || !fileExists(w.library.path);
    if (w.library.trouble != kvhost::ArchiveTrouble::none) {
        w.notice = kvhost::archiveTroubleText(w.library, w.texts);
    } else if (w.libraryMissing) {
        w.notice = w.texts(Text::libraryMissing, {w.library.path, kvhost::kLibraryFileName});
    } else if (!w.library.archive.empty()) {
        w.notice =
            w.texts(Text::libraryFromArchive, {w.library.archive, w.finder.temporaryFolder()});
    }
    if (w.libraryMissing) ::ShowWindow(w.libraryButton, SW_SHOW);
}

void startRun(Window& w) {
    if (w.running) return;
    const int length = ::GetWindowTextLengthW(w.address);
    std::wstring typed(static_cast<std::size_t>(length) + 1, L'\0');
    ::GetWindowTextW(w.address, typed.data(), length + 1);
    typed.resize(static_cast<std::size_t>(length));
    const std::string address = narrow(typed);
    rememberAddress(address);

    w.running = true;
    w.rows.clear();
    w.verdict.clear();
    w.scroll = 0;
    if (!w.libraryMissing && w.library.archive.empty()) w.notice.clear();
    ::SetFocus(w.address);
    ::EnableWindow(w.checkButton, FALSE);
    ::SetTimer(w.hwnd, kSecondsTimer, 1000, nullptr);
    refresh(w);
    startChecks(w.hwnd,
                {w.library, address, kvhost::doctorLimitsFromEnvironment(), w.texts.language()});
}

void saveReport(Window& w, const std::wstring& path) {
    const std::string error = writeFile(path, w.report);
    w.notice = error.empty() ? w.texts(Text::reportSaved, {narrow(path)})
                             : w.texts(Text::cannotSave, {narrow(path), error});
}

// Puts the report on the clipboard as text; false when the clipboard could
// not be had.
bool putOnClipboard(Window& w) {
    if (w.report.empty() || !::OpenClipboard(w.hwnd)) return false;
    const std::wstring wide = widen(w.report);
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory != nullptr) {
        void* at = ::GlobalLock(memory);
        std::memcpy(at, wide.c_str(), bytes);
        ::GlobalUnlock(memory);
        ::EmptyClipboard();
        // The clipboard owns the memory from here on.
        if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
            ::GlobalFree(memory);
            memory = nullptr;
        }
    }
    ::CloseClipboard();
    return memory != nullptr;
}

void copyReport(Window& w) {
    if (putOnClipboard(w)) w.notice = w.texts(Text::reportCopied);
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
    if (w.report.empty()) return;
    std::wstring file = reportFileName();
    const std::wstring kind = text(w, Text::textFilesFilter);
    const std::wstring filter = kind + L" (*.txt)" + L'\0' + L"*.txt" + L'\0' + L'\0';
    OPENFILENAMEW dialog = fileDialog(w, file, filter, OFN_OVERWRITEPROMPT);
    dialog.lpstrDefExt = L"txt";
    if (!::GetSaveFileNameW(&dialog)) return;
    saveReport(w, file.c_str());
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

void chooseLibrary(Window& w) {
    std::wstring file;
    const std::wstring kind = text(w, Text::chooseLibraryFilter);
    const std::wstring filter =
        kind + L" (*.dll, *.zip)" + L'\0' + L"*.dll;*.zip" + L'\0' + L'\0';
    OPENFILENAMEW dialog = fileDialog(w, file, filter, OFN_FILEMUSTEXIST);
    if (!::GetOpenFileNameW(&dialog)) return;
    w.library = w.finder.find(narrow(file.c_str()));
    w.notice.clear();
    noteLibrary(w);
    if (!w.libraryMissing) ::SetFocus(w.address);
    refresh(w);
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
    ::EnableWindow(w.copyButton, FALSE);
    ::EnableWindow(w.saveButton, FALSE);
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
    ::EnableWindow(w.checkButton, TRUE);
    ::EnableWindow(w.copyButton, TRUE);
    ::EnableWindow(w.saveButton, TRUE);
    // The report is what support asks for: it is ready to paste the moment
    // the checks end, and the button copies it again.
    std::string notice = putOnClipboard(w) ? w.texts(Text::reportCopied) : std::string();
    if (!w.options.save.empty()) {
        saveReport(w, widen(w.options.save));
        notice += (notice.empty() ? "" : " ") + w.notice;
    }
    if (!notice.empty()) w.notice = notice;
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
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: scrollTo(w, info.nTrackPos); break;
        default: break;
    }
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

LRESULT CALLBACK windowProcedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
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
        case WM_MOUSEWHEEL:
            scrollTo(*w, w->scroll - GET_WHEEL_DELTA_WPARAM(wParam) * scaled(*w, 60) / WHEEL_DELTA);
            return 0;
        case WM_TIMER: refresh(*w); return 0;
        case WM_ACTIVATE: onActivate(*w, LOWORD(wParam) != WA_INACTIVE); return 0;
        case WM_CTLCOLORSTATIC:
            ::SetBkColor(reinterpret_cast<HDC>(wParam), ::GetSysColor(COLOR_WINDOW));
            return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_WINDOW));
        case WM_GETMINMAXINFO:
            reinterpret_cast<MINMAXINFO*>(lParam)->ptMinTrackSize = {scaled(*w, 480),
                                                                     scaled(*w, 320)};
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
        case WM_DESTROY: ::PostQuitMessage(w->exitStatus); return 0;
        default: return ::DefWindowProcW(hwnd, message, wParam, lParam);
    }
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

    const std::wstring title = text(w, Text::windowTitle, {KV_VERSION});
    // The size at the system's DPI; a monitor of another DPI resizes it.
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    HWND hwnd = ::CreateWindowExW(0, kWindowClass, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VSCROLL,
                                  CW_USEDEFAULT, CW_USEDEFAULT, ::MulDiv(900, dpi, 96),
                                  ::MulDiv(560, dpi, 96), nullptr, nullptr, instance, &w);
    if (hwnd == nullptr) return 3;
    ::ShowWindow(hwnd, show);
    onShown(w);
    ::UpdateWindow(hwnd);
    if (w.options.run) startRun(w);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Tab, Shift+Tab, the access keys and Enter, as in a dialog.
        if (::IsDialogMessageW(hwnd, &message)) continue;
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    const int exitStatus = static_cast<int>(message.wParam);
    w.finder.removeFolder();
    // A check still running, or a driver call that never came back, is not
    // waited for, nor is the library unloaded under it.
    if (w.running || w.driverStuck)
        ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(exitStatus));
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
