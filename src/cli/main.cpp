// SPDX-License-Identifier: MIT
// The velmorvault program: subcommands for testing an application against the
// token. Exit 0 for success, 1 for "found something" (a refused schedule, a
// finding of the sweep), 2 for "could not do its work", 130 when stopped.
#include "cli/describe.hpp"
#include "cli/sweep.hpp"

#include <CLI/CLI.hpp>

#include <cstring>
#include <iostream>

namespace {

int run(int argc, char** argv)
{
    CLI::App app{"Tests an application's use of the VelmorVault PKCS #11 token.", "velmorvault"};
    app.require_subcommand(1);

    std::string text;
    CLI::App* schedule =
        app.add_subcommand("schedule", "Prints how the library reads a fault schedule (VELMORVAULT_FAULTS)");
    schedule->add_option("TEXT", text, "the schedule's text")->required();

    cli::SweepOptions o;
    CLI::App* sweep = app.add_subcommand(
        "sweep", "Fails each call COMMAND makes, in turn, and reports each crash, hang and wrong success.\n"
                 "Usage: velmorvault sweep [OPTIONS] -- COMMAND [ARG...]");
    sweep->add_option("-j,--jobs", o.jobs, "runs at once (default: the number of cores)");
    sweep->add_option("--timeout", o.timeout, "seconds a run may take (default: 10 x the unfaulted run's, >= 5)");
    sweep->add_flag("--every-call", o.everyCall, "try every call, not a call site's first, second and last");
    sweep->add_flag("--quick", o.quick, "try rv(CKR_DEVICE_ERROR) alone");
    sweep->add_option("--faults", o.faults, "the faults to try, a comma-separated list of schedule actions, or `listed`: the "
                      "default ones and every further code the function may answer");
    sweep->add_option("--forwarder", o.forwarders, "a library that only forwards calls (each call a site)");
    sweep->add_flag("--keep-env", o.keepEnv, "keep TMPDIR, XDG_RUNTIME_DIR and GNUPGHOME as they are");
    sweep->add_flag("--output-may-differ", o.outputMayDiffer, "do not compare standard output");
    sweep->add_option("--expect-exit", o.expectExit, "the unfaulted command's exit status (default 0)");
    sweep->add_option("--json", o.json, "write the whole result to this file as JSON");
    sweep->add_option("--junit", o.junit, "write a JUnit XML report to this file");
    sweep->add_option("--check", o.check,
                      "a shell command that judges each run that exits as the unfaulted one did, instead of "
                      "comparing its output (exit 0: absorbed, else wrong success); VELMORVAULT_SWEEP_STDOUT "
                      "names a file of the run's output");
    sweep->add_option("--expect", o.expect, "known findings, a line each: FUNCTION CALLER FAULT OUTCOME");

    // What follows "--" is the command, untouched by the parser.
    int parsed = argc;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--") == 0) {
            parsed = i;
            o.command.assign(argv + i + 1, argv + argc);
            break;
        }
    try {
        app.parse(parsed, argv);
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
    if (sweep->parsed()) {
        try {
            return cli::sweep(o);
        } catch (const cli::SweepError& e) {
            std::cerr << "velmorvault: sweep: " << e.what() << "\n";
            return 2;
        } catch (const std::exception& e) {
            std::cerr << "velmorvault: sweep: " << e.what() << "\n";
            return 2;
        }
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "velmorvault: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "velmorvault: an unknown error\n";
    }
    return 2;
}
