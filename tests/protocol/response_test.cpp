#include "http/protocol/response.hpp"

#include <gtest/gtest.h>

TEST(Response, WritesPassThroughTheBuffer) {
    http::response w;
    w.write(std::string(1000, 'a'));
    w.write(std::string(1500, 'b'));
    w.finish();
    EXPECT_TRUE(w.sent_early());
    EXPECT_EQ(w.pieces(), (std::vector<std::uint32_t>{2048, 452}));
    w.reset();
    w.write(std::string(2048, 'a'));
    w.finish();
    EXPECT_FALSE(w.sent_early());
    w.reset();
    w.write(std::string(3000, 'a'));
    w.finish();
    EXPECT_EQ(w.pieces(), (std::vector<std::uint32_t>{3000}));
}

TEST(Response, Print) {
    http::response w;
    http::print(w, "Hi there, I love %s!%%", {std::string_view("a%sb\0c", 6)});
    EXPECT_EQ(w.body(), std::string_view("Hi there, I love a%sb\0c!%", 25));
}

// print puts its text together in the body itself: text taken from the body's own bytes must come out
// whole though the body grows under it.
TEST(Response, PrintFromTheBodyItself) {
    http::response w;
    const std::string a(20, 'a');
    w.write(a);
    http::print(w, "x%sy%s", {w.body(), w.body().substr(10)});
    EXPECT_EQ(w.body(), a + "x" + a + "y" + a.substr(10));
}
