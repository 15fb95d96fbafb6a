/*
 * Runs a console session with an agent over a socket, either interactively or for one given
 * command. A poll loop drives a small state machine from two sides: agent data completes the
 * handshake, is printed, and yields markers that announce a prompt or the end; operator bytes
 * queue in pending_ and are consumed only when the state allows keys. The prompt and edited line
 * are taken off the screen before agent output and redrawn afterwards. Any handler can set ended_,
 * after which the loop stops and Run returns exit_.
 */
#include "console.h"

#include "line_editor.h"
#include "options.h"

#include <qen/qen.h>
#include <quem/stash.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace console {

namespace {

// The values index kPrompts, so both lists must keep the same order.
enum State { kWaiting = 0, kPassword = 1, kReady = 2, kBusy = 3, kInput = 4 };
const char* const kPrompts[] = {"Waiting...", "Password: ", "Agent> ", "Agent(busy)> ", "> "};

// Resumes after a signal or a short write. Any other failure drops the rest silently, as there is
// nowhere left to report it.
void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}
void Out(const std::string& s) { WriteAll(1, s.data(), s.size()); }
void Err(const std::string& s) { WriteAll(2, s.data(), s.size()); }

class Console {
public:
    explicit Console(ConsoleConfig& cfg) : cfg_(cfg), ed_(cfg.erase, cfg.inTty) {}
    ~Console() { QenFree(&q_); }

    int Run() {
        if (QenNew(&q_, 0) != 0 || QenSetSock(&q_, cfg_.sock, cfg_.sock) != 0) {
            Err("Qen handshake failed with error " + std::to_string(QEN_HS_INTERNAL) + "\n");
            return kExitRefused;
        }
        if (cfg_.useStashPassword) {
            std::string pw = ReadStashPassword(cfg_.udpPort);
            // Finding no stored password is not an error: the handshake goes on, and StashHint
            // later uses the flag to explain a refusal.
            stashFound_ = !pw.empty();
            if (!pw.empty())
                QenSetPassword(&q_, pw.data(), static_cast<int>(pw.size()));
            QenWipe(pw.data(), static_cast<int>(pw.size()));
        }
        const int m = cfg_.encrypt ? -2 : 1;
        int r = QenBeginHandshake(&q_, m, m, m);
        if (r != 0)
            return HandshakeFailed(r);
        Show();
        while (!ended_) {
            pollfd fds[2] = {{cfg_.sock, POLLIN, 0}, {0, POLLIN, 0}};
            // stdin is polled only while its bytes can be used; otherwise unread input would make
            // poll return at once, over and over.
            const nfds_t n = WantStdin() ? 2 : 1;
            // With an escape pending in the editor, 100 ms of silence lets EscapeTimeout settle
            // it. Otherwise poll waits without limit.
            const int timeout = ed_.EscapePending() ? 100 : -1;
            int pr = poll(fds, n, timeout);
            if (pr < 0) {
                if (errno == EINTR)
                    continue;
                Hide();
                Disconnected();
                break;
            }
            if (pr == 0) {
                if (ed_.EscapePending())
                    Apply(ed_.EscapeTimeout());
                continue;
            }
            // Any event counts, hang-ups and errors included, so that a lost connection reaches
            // the Qen calls that detect it.
            if (fds[0].revents)
                OnConnection();
            if (!ended_ && n == 2 && fds[1].revents)
                OnStdin(fds[1].revents);
            // Runs even when stdin had nothing new, because a marker just received may have
            // released lines already queued.
            if (!ended_)
                ProcessInput();
        }
        ed_.Wipe();
        QenWipe(cfg_.password.data(), static_cast<int>(cfg_.password.size()));
        return exit_;
    }

private:
    // Lines from a file or pipe go one per prompt: never while a command
    // runs, nor before the agent's first prompt.
    bool KeysAllowed() const {
        if (state_ == kWaiting)
            return false;
        // A terminal user may type ahead while a command runs. A password prompt comes before any
        // marker, so piped input must be let through there without promptSeen_.
        if (cfg_.inTty || state_ == kPassword)
            return true;
        return state_ != kBusy && promptSeen_;
    }

    bool WantStdin() const {
        if (cfg_.haveCommand || stdinEof_)
            return false;
        if (!cfg_.inTty && !pending_.empty())
            return false;  // lines already read wait for their prompt
        return KeysAllowed();
    }

    // ---- screen --------------------------------------------------------------
    bool EchoLine() const { return cfg_.outTty && state_ != kPassword; }

    void Show() {
        if (!cfg_.outTty || cfg_.haveCommand || shown_)
            return;
        std::string s = kPrompts[state_];
        // Hide needs the prompt and echo as they were drawn, not as the current state would draw
        // them.
        shownPrompt_ = s.size();
        shownEcho_ = EchoLine();
        if (shownEcho_)
            s += ed_.Redraw();
        Out(s);
        shown_ = true;
    }

    // Backspaces, blanks, backspaces over the prompt and the edited line.
    void Hide() {
        if (!shown_)
            return;
        // With "Agent> " (7 wide), "help" typed and the cursor after "he", back is 9 and width is
        // 11.
        const size_t back = shownPrompt_ + (shownEcho_ ? ed_.Cursor() : 0);
        const size_t width = shownPrompt_ + (shownEcho_ ? ed_.Line().size() : 0);
        Out(std::string(back, '\b') + std::string(width, ' ') + std::string(width, '\b'));
        shown_ = false;
    }

    void SetState(State s) {
        if (s == state_)
            return;
        // The old prompt goes before the state changes. Nothing is redrawn here; that is left to a
        // later Show.
        Hide();
        state_ = s;
    }

    void Apply(const EditResult& r) {
        if (!cfg_.outTty)
            return;
        std::string s;
        // Echo is dropped while the line is off the screen, since the next Show redraws it from
        // the editor. The bell sounds either way, even at the password prompt.
        if (EchoLine() && shown_)
            s += r.echo;
        if (r.bell)
            s += "\a";
        Out(s);
    }

    // ---- ending ----------------------------------------------------------------
    void End(int code) {
        // Only records the outcome. Callers must return afterwards, and the loops test ended_ to
        // stop.
        Hide();
        ended_ = true;
        exit_ = code;
    }

    void Disconnected() {
        Out("\nAgent disconnected.\n");
        End(kExitDisconnected);
    }

    int HandshakeFailed(int r) {
        std::string msg;
        switch (r) {
        case QEN_HS_NO_CIPHER: msg = "Peer couldn't provide a compatible cipher.\n"; break;
        case QEN_HS_ABORTED: msg = "Agent aborted negotiation\n"; break;
        case QEN_HS_REFUSED:
            msg = std::string("Agent refused connection: ") + QenRefusalText(QenGetRefusalReason(&q_)) + "\n";
            break;
        case QEN_HS_INCOMPATIBLE:
            msg = "Agent refused connection: Console Protocol in use is not compatible with this console\n";
            break;
        default: msg = "Qen handshake failed with error " + std::to_string(r) + "\n"; break;
        }
        Hide();
        Err(msg);
        End(kExitRefused);
        return exit_;
    }

    // ---- the agent's side ----------------------------------------------------------
    void OnConnection() {
        // Clears the prompt so agent output starts on a clean line; the Show at the end brings it
        // back.
        Hide();
        if (!hsDone_) {
            int r = QenEndHandshake(&q_);
            switch (r) {
            case QEN_HS_DONE: {
                char sec[QEN_SECURITY_TEXT];
                if (QenGetSecurity(&q_, sec, sizeof sec))
                    Out(std::string("Security Enabled (") + sec + ")\n");
                hsDone_ = true;
                SetState(kReady);
                break;  // data may have come with the last handshake message
            }
            case QEN_HS_PASSWORD: PasswordWanted(); break;
            case QEN_HS_PENDING: break;
            default: HandshakeFailed(r); return;
            }
        }
        // Not an else branch: the pass that completes the handshake also reads data, which may
        // already have been taken off the socket and would not wake poll.
        if (hsDone_ && !ended_)
            DrainData();
        if (!ended_)
            Show();
    }

    // Runs each time the agent asks for a password; attempts_ separates the first request from a
    // rejection. A configured password gets one try, a typed one can be repeated, and a command
    // run without a password ends here.
    void PasswordWanted() {
        if (attempts_ == 0) {
            if (cfg_.havePassword) {
                QenSetPassword(&q_, cfg_.password.data(), static_cast<int>(cfg_.password.size()));
                attempts_ = 1;
                SetState(kWaiting);
            } else if (cfg_.haveCommand) {
                Err("Agent refused connection: Console password not specified." + StashHint() + "\n");
                End(kExitRefused);
            } else {
                SetState(kPassword);
            }
            return;
        }
        // The configured password has been tried, and sending it again would only repeat the
        // refusal.
        if (cfg_.havePassword) {
            Err("Agent refused connection: Console password is incorrect.\n");
            End(kExitRefused);
            return;
        }
        Out("Incorrect password\n");
        SetState(kPassword);
    }

    // Why a local agent's temporary password was not used: the record is
    // read only when its owner is this user or root.
    std::string StashHint() const {
        if (!cfg_.useStashPassword || stashFound_)
            return "";
        return " The temporary password of the agent on this host is readable only by the user the agent runs as "
               "(by root only when root runs the agent); give a password with -w.";
    }

    void DrainData() {
        char buf[8191];
        char text[8191];
        // 8191 / 2 + 1 is 4096: one letter for every two bytes read, with one to spare.
        char marks[8191 / 2 + 1];
        do {
            int n = QenRecv(&q_, buf, sizeof buf);
            if (n < 0) {
                Disconnected();
                return;
            }
            int textLen = 0, markCount = 0;
            // scan_ is a member so that the scanner's state carries over from one read to the
            // next.
            QenMarkerScan(&scan_, buf, n, text, &textLen, marks, &markCount);
            WriteAll(1, text, static_cast<size_t>(textLen));
            // Must come before the marker loop: the marker that ends the command picks the exit
            // code from commandFailed_.
            if (cfg_.haveCommand && commandSent_)
                NoteCommandOutput(text, textLen);
            for (int i = 0; i < markCount && !ended_; ++i)
                Marker(marks[i]);
        } while (!ended_ && QenRecv(&q_, nullptr, 0));
    }

    // Commands report failures on a line of their own that starts with
    // "Error:" or "Usage:"; values are printed quoted, so they cannot.
    void NoteCommandOutput(const char* p, int n) {
        for (int i = 0; i < n; ++i) {
            if (p[i] == '\n') {
                lineHead_.clear();
                continue;
            }
            // Both words are six bytes long, so only that much of a line is kept. lineHead_
            // survives between reads, so "Err" ending one block and "or:" starting the next still
            // match.
            if (lineHead_.size() < 6) {
                lineHead_ += p[i];
                if (lineHead_ == "Error:" || lineHead_ == "Usage:")
                    commandFailed_ = true;
            }
        }
    }

    void Marker(char letter) {
        if (letter == QEN_MARK_END) {
            Out("\nAgent disconnected.\n");
            End(kExitOk);
            return;
        }
        const State next = letter == QEN_MARK_INPUT ? kInput : kReady;
        // Set for input markers as well, since either kind shows that the agent is ready for a
        // line from a pipe.
        promptSeen_ = true;
        if (cfg_.haveCommand) {
            // The command goes at the first prompt; the next prompt means it is done.
            if (commandSent_) {
                End(commandFailed_ ? kExitCommandFailed : kExitOk);
                return;
            }
            commandSent_ = true;
            Send(cfg_.command);
            return;
        }
        SetState(next);
    }

    void Send(const std::string& line) {
        if (QenSendLine(&q_, line.data(), static_cast<int>(line.size())) < 0) {
            Disconnected();
            return;
        }
        // Busy holds back further piped lines until the next marker arrives.
        SetState(kBusy);
    }

    // ---- the operator's side ------------------------------------------------------------
    void OnStdin(short revents) {
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n > 0) {
            // Bytes are only queued here; ProcessInput decides when they reach the editor.
            pending_.append(buf, static_cast<size_t>(n));
            return;
        }
        if (n < 0 && errno == EINTR)
            return;
        // A terminal in raw mode gives 0 when no key came in time; only a
        // hang-up or an error ends it. Anything else ends at 0.
        if (!cfg_.inTty || n < 0 || (revents & (POLLHUP | POLLERR)))
            stdinEof_ = true;
    }

    void ProcessInput() {
        size_t used = 0;
        // KeysAllowed is asked before each byte because Key can change the state. With "a\nb\n"
        // piped in at a prompt, the first line is sent, the state turns busy, and "b\n" stays
        // queued.
        while (used < pending_.size() && !ended_ && KeysAllowed())
            Key(static_cast<unsigned char>(pending_[used++]));
        if (cfg_.inTty && !ended_ && state_ == kWaiting) {
            // keys while waiting for the agent are refused
            for (; used < pending_.size(); ++used)
                Apply(EditResult{"", true, false, false});
        }
        // The bytes may contain a password, so the used ones are overwritten before erase moves
        // the rest down.
        QenWipe(pending_.data(), static_cast<int>(used));
        pending_.erase(0, used);
        // Waiting for KeysAllowed lets the last piped command finish and print its output before
        // the console ends.
        if (stdinEof_ && pending_.empty() && !ended_ && KeysAllowed())
            EndOfInput();
    }

    // Input from a file or pipe ran out: a last unfinished line still counts;
    // then the console ends as with "quit".
    void EndOfInput() {
        if (!ed_.Line().empty()) {
            Key('\n');
            // If the added newline sent a command, the state is now busy. ProcessInput comes back
            // here at the next prompt, when the line is empty.
            if (ended_ || !KeysAllowed())
                return;
        }
        if (state_ == kPassword) {
            Err("Agent refused connection: Console password not specified." + StashHint() + "\n");
            End(kExitRefused);
            return;
        }
        End(kExitOk);
    }

    void Key(unsigned char c) {
        // Ctrl-D quits at once, even with text on the line or at the password prompt.
        if (c == 0x04) {
            Hide();
            Out("(quit)\n");
            End(kExitOk);
            return;
        }
        if (state_ == kWaiting) {
            Apply(EditResult{"", true, false, false});
            return;
        }
        EditResult r = ed_.Key(c);
        if (!r.done) {
            Apply(r);
            return;
        }
        // The finished line stays on the screen: clearing shown_ without calling Hide keeps it
        // from being erased.
        if (shown_)
            Out("\n");
        shown_ = false;
        std::string line = ed_.TakeLine(state_ != kPassword);
        if (r.overflow) {
            Err("Line too long, ignored\n");
        } else if (state_ == kPassword) {
            if (!line.empty()) {
                // Counting the attempt makes the next PasswordWanted report a wrong password. An
                // empty line is no attempt and only brings the prompt back.
                ++attempts_;
                ed_.Wipe();
                SetState(kWaiting);
                QenSetPassword(&q_, line.data(), static_cast<int>(line.size()));
            }
        } else if (line == "quit") {
            // Handled locally and never sent to the agent.
            End(kExitOk);
        } else if (!line.empty()) {
            Send(line);
        }
        QenWipe(line.data(), static_cast<int>(line.size()));
        if (!ended_)
            Show();
    }

    // Held by reference, so it must outlive the Console; Run overwrites its password once the loop
    // ends.
    ConsoleConfig& cfg_;
    QEN_T q_{};
    LineEditor ed_;
    QEN_MARKSCAN_T scan_{};
    State state_ = kWaiting;
    int attempts_ = 0;
    bool stashFound_ = false;   // a local agent's temporary password was read
    bool hsDone_ = false;
    bool commandSent_ = false;
    bool commandFailed_ = false;
    std::string lineHead_;   // first bytes of the command's current output line
    bool promptSeen_ = false;
    bool ended_ = false;
    int exit_ = kExitOk;
    bool shown_ = false;
    bool shownEcho_ = false;
    size_t shownPrompt_ = 0;
    std::string pending_;
    bool stdinEof_ = false;
};

}  // namespace

// Finds a local agent's process ID text by its UDP port and uses it to read the temporary
// password. Any failure gives an empty string.
std::string ReadStashPassword(int udpPort) {
    STASH_T* pidRec = StashOpen(STASH_INSTALLATION, "BrivaneTamselPID_%d", udpPort);
    // One byte more than StashGet may fill, and zeroed, so the text stays terminated.
    char pidText[129] = {};
    int n = pidRec ? StashGet(pidRec, pidText, 128) : 0;
    StashClose(pidRec);
    if (n < 1)
        return {};
    // For "4711\n", n is 5 and pidText[4] becomes the terminator.
    pidText[n - 1] = '\0';  // the newline
    char pw[QEN_MAX_PASSWORD + 1];
    int len = QenTempPasswordRead(pidText, pw, sizeof pw);
    std::string out(pw, static_cast<size_t>(len > 0 ? len : 0));
    QenWipe(pw, sizeof pw);
    return out;
}

// Blocks until the session ends and returns its exit code; the Console destructor frees the Qen
// state on each way out.
int RunConsole(ConsoleConfig& cfg) {
    Console c(cfg);
    return c.Run();
}

}  // namespace console
