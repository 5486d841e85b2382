// A host in C++, built against an installed Kelvane through
// find_package(Kelvane): fits the shipped example for a few hundred
// iterations and checks that the best score falls.
//   fit-cxx DATA RUN_FOLDER
#include <KelvaneDll.h>

#include "DemoSettings.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Reads the data into three vectors, points the settings record at them and compares the best
// score from before Start with the one after the last iteration. Init must succeed before any
// other search call, and Cancel comes after the final score is read. Exit code 2 means bad
// arguments or no data, 1 a failed Init or a score that did not fall.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " DATA RUN_FOLDER\n";
        return 2;
    }
    std::vector<double> q, r, dr;
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);) {
        std::istringstream columns(line);
        double a, b, c;
        // A line with fewer than three leading numbers, such as a blank one, is skipped; a fourth
        // column is ignored.
        if (line.rfind('#', 0) != 0 && columns >> a >> b >> c) {
            q.push_back(a);
            r.push_back(b);
            dr.push_back(c);
        }
    }
    if (q.empty()) {
        std::cerr << argv[1] << ": no data\n";
        return 2;
    }

    const std::wstring folder = std::filesystem::path(argv[2]).wstring();
    FitSettings s;
    FillDemoSettings(&s);
    // The record holds bare pointers, so folder and the vectors must outlive the run unresized.
    s.Directory = folder.c_str();
    s.QValues = q.data();
    s.ReflValues = r.data();
    s.ReflErrors = dr.data();
    s.DataCount = static_cast<int32_t>(q.size());

    if (Init(&s) == nullptr) {
        std::cerr << "Init: " << LastError() << '\n';
        return 1;
    }
    constexpr int kIterations = 300;
    double before = 0, after = 0, temperature = 0;
    int sign = 0;
    SAparams(&before, &temperature, &sign);
    Start(kIterations);
    // Iterations count from 0, so 300 of them end at index 299.
    for (int last = -1; last < kIterations - 1;)
        last = GetData(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    SAparams(&after, &temperature, &sign);
    Cancel();

    std::cout << "C++ host, library " << KelvaneVersion() << ": best score " << before << " -> " << after
              << " after " << kIterations << " iterations\n";
    return after < before ? 0 : 1;
}
