// SPDX-License-Identifier: MIT
// The velmorvault program: subcommands for testing an application against the
// token. Exit 0 for success, 1 for "found something" (a refused schedule),
// 2 for "could not do its work" (bad usage).
#include "cli/describe.hpp"

#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv)
{
    CLI::App app{"Tests an application's use of the VelmorVault PKCS #11 token.", "velmorvault"};
    app.require_subcommand(1);

    std::string text;
    CLI::App* schedule =
        app.add_subcommand("schedule", "Prints how the library reads a fault schedule (VELMORVAULT_FAULTS)");
    schedule->add_option("TEXT", text, "the schedule's text")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        (void)app.exit(e);
        return 2;
    }

    if (schedule->parsed()) {
        std::string out, refusal;
        if (!cli::describeSchedule(text, out, refusal)) {
            std::cerr << "velmorvault: " << refusal << "\n";
            return 1;
        }
        std::cout << out;
        return 0;
    }
    return 2;
}
