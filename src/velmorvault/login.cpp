// SPDX-License-Identifier: MIT
// Who is logged in: one login for every session of the token. Apart from the
// sessions and the PINs, so that what ends a login (the fault schedule, the
// library's end) reaches it without reaching the entry points.
#include "velmorvault/internal.hpp"

using namespace token;

namespace {

std::atomic<Login> login{Login::none};

}  // namespace

Login token::loggedIn()
{
    return login.load();
}

void token::logIn(Login who)
{
    login = who;
}

bool token::userLoggedIn()
{
    return login.load() == Login::user;
}

bool token::soLoggedIn()
{
    return login.load() == Login::so;
}

void token::logout()
{
    login = Login::none;
}
