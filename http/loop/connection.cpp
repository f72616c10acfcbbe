#include "http/loop/connection.hpp"

#include "http/loop/log.hpp"
#include "http/loop/loop.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace http {
namespace {

// Input held beyond this much while a reply is still going out: stop reading until it has gone.
constexpr std::size_t max_held_input = 64 * 1024;

} // namespace

connection::connection(loop& home, int fd) noexcept : home(home), fd(fd) { home.count_in(); }

connection::~connection() {
    home.give_back(std::move(s_));
    home.count_out();
}

template <class Work>
void connection::guarded(Work&& work) noexcept {
    try {
        work();
        home.account(*this); // the loop counts what it holds now, and may have it wait for memory
    } catch (...) {
        // Nothing of it is logged: a connection's end is no event of the log. The session goes with the
        // connection, once no send of its output is under way.
        home.close(*this);
    }
}

void connection::take_session() {
    if (s_)
        return;
    s_ = home.take_session();
    s_->start(memory_);
    end_ = session::next::read;
}

void connection::start() noexcept {
    guarded([this] { home.receive(*this); });
}

// Not accounted here but once the bytes are in: the space must stay as it is until commit_input().
std::span<char> connection::input_space() noexcept {
    try {
        take_session();
        return s_->input_space(home.short_of_memory());
    } catch (...) {
        home.close(*this);
        return {};
    }
}

// Serves what has come, unless a reply is still going out: then the input waits, and reading stops
// once it holds too much, or at once while the loop is short of memory, the input fitted to its bytes.
void connection::hold_or_serve() {
    if (!sending_) {
        serve();
    } else if (receiving && home.short_of_memory()) {
        s_->shrink();
        home.pause(*this);
    } else if (receiving && s_->buffered() > max_held_input) {
        home.pause(*this);
    }
}

std::size_t connection::footprint() const noexcept { return s_ ? s_->footprint() : 0; }

std::size_t connection::partial_head() const noexcept { return s_ && !sending_ ? s_->partial_head() : 0; }

void connection::fit_input() {
    if (s_)
        s_->shrink();
}

// Only a partial head with no reply going out is refused: a head that waited for memory may have been
// completed by the last bytes of a read under way when it began to wait, and served. Its reply's bytes
// stay as they are while their send is under way, and it is not sent twice.
void connection::refuse_head() noexcept {
    guarded([this] {
        if (!s_ || sending_ || s_->partial_head() == 0)
            return;
        s_->refuse_head();
        serve();
    });
}

void connection::commit_input(std::size_t n) noexcept {
    guarded([this, n] {
        s_->commit(n);
        hold_or_serve();
    });
}

void connection::copy_input(std::string_view bytes) noexcept {
    guarded([this, bytes] {
        take_session();
        for (std::string_view rest = bytes; !rest.empty();) {
            const std::span<char> space = s_->input_space(home.short_of_memory());
            const std::size_t n = std::min(space.size(), rest.size());
            std::memcpy(space.data(), rest.data(), n);
            rest.remove_prefix(n);
            s_->commit(n);
        }
        hold_or_serve();
    });
}

void connection::ended(bool failed) noexcept {
    guarded([this, failed] {
        take_session();
        s_->end_of_input(failed);
        if (!sending_)
            serve();
    });
}

void connection::sent(std::size_t n) noexcept {
    sending_ = false;
    guarded([this, n] {
        s_->output().erase(0, n);
        serve();
    });
}

// Serves everything the input holds: answers, and writes the replies out, one send at a time; goes on
// when the send has completed.
void connection::serve() {
    for (;;) {
        if (end_ == session::next::read) {
            // Short of memory, fewer replies wait to go out: the rest of the requests wait as bytes.
            end_ = s_->advance(home.short_of_memory() ? short_pending_output : max_pending_output);
            for (unsigned n = s_->take_semicolon_warnings(); n > 0; --n)
                log(semicolon_warning);
        }
        const std::string& out = s_->output();
        if (!out.empty()) {
            sending_ = true;
            home.send(*this, out, end_ == session::next::end);
            return;
        }
        switch (end_) {
        case session::next::read:
            if (s_->idle()) {
                memory_ = s_->memory();
                home.give_back(std::move(s_));
            }
            if (!receiving)
                home.receive(*this);
            return;
        case session::next::write:
            end_ = session::next::read;
            continue;
        case session::next::end:
            home.give_back(std::move(s_));
            home.end(*this);
            return;
        }
    }
}

} // namespace http
