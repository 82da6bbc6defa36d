/*
 * Builds the HTTP interface on the components StartMonitoring left in env: a session store, the
 * API processor, a health dependency on the database, and the server. The server goes to the front
 * of the shutdown list, so it closes before the components it uses, and is served on a detached
 * thread.
 */
#include <thread>

#include "api/api_processor.hpp"
#include "api/http/dependency.hpp"
#include "api/http/server.hpp"
#include "app/application.hpp"
#include "app/startup.hpp"
#include "storage/db/db.hpp"
#include "storage/sessions/session_store.hpp"

namespace norvane::app {

StartupStatus StartHTTPAPI(Environment& env) {
  const auto& c = env.Components;
  const auto& loggers = env.Loggers;

  // One store shared by the processor and the server.
  auto sessions = std::make_shared<storage::sessions::SessionStore>(loggers.DB);

  auto processor = std::make_shared<api::ApiProcessor>(api::ProcessorDeps{
      .Storage = c.Storage,
      .Logger = loggers.API,
      .Options = env.Options.ProcessorOptions,
      .Monitoring = c.Monitoring,
      .Images = c.PlansFilesystem,
      .Segments = c.SegmentProcessor,
      .Sessions = sessions,
  });

  // The database itself, also when the cache serves everything else: health reports the
  // database, not the cache.
  api::http::Dependencies dependencies{{"postgresql", api::http::DependencyOf(c.DB)}};

  auto server = api::http::Server::Init(env.VersionLine, env.Options.HTTPAPI, processor,
                                        loggers.API, c.PlansFilesystem, std::move(dependencies),
                                        c.FrontendFilesystem, sessions, loggers.HTTP);

  env.ShutdownList.insert(env.ShutdownList.begin(), {"httpapi", BreakerOf(server)});

  // The lambda holds its own reference to the server. StartHTTPAPI returns at once, so a serving
  // failure other than kErrServerClosed surfaces later through Fatal, not through the returned
  // status.
  std::thread([server] {
    auto served = server->Serve();
    if (!served && !served.error().Is(api::http::kErrServerClosed)) {
      Fatal("Couldn't serve", served.error());
    }
  }).detach();
  return {};
}

}  // namespace norvane::app
