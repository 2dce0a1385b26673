// The local product service (tools/product-service) run for a test: started on a free
// loopback port, its report lines readable, ended with the object.
#pragma once

#include <string>
#include <vector>

namespace vm::test {

class ProductServiceProcess {
public:
    // args: the service's options besides "--port 0". Error() tells why it did not start.
    explicit ProductServiceProcess(const std::vector<std::string>& args);
    ~ProductServiceProcess();
    ProductServiceProcess(const ProductServiceProcess&) = delete;
    ProductServiceProcess& operator=(const ProductServiceProcess&) = delete;

    const std::string& Error() const { return error_; }
    // "127.0.0.1:PORT".
    const std::string& Host() const { return host_; }
    std::string Base() const { return "http://" + host_; }
    // The next line the service prints, within the timeout; false at its end or timeout.
    bool NextLine(std::string& line, int timeoutMs = 10000);
    // With --print-reports: the next "report KEY from ADDR: BODY" line as key and body.
    bool NextReport(std::string& key, std::string& body);

private:
    int pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    std::string host_;
    std::string error_;
};

} // namespace vm::test
