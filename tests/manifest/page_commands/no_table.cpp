// Declares a one-row command table under the name kRows instead of kCommands.
constexpr CommandRow kRows[] = {
    {"a_plain", shell::blocking<&cmd_a>()},
};
