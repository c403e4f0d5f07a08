// A one-row table whose required field has the value type std::set<int>.
constexpr CommandRow kCommands[] = {
    {"a_set", shell::blocking<&cmd_a, shell::Req<std::set<int>, "ids">>()},
};
