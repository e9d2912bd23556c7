// Resolves a page module that is not in the tree yet (one another part of the
// page brings) to a small stand-in under test/stubs-a, so that the screens can
// be tested on their own. A module that exists is always the real one.
import fs from 'node:fs';

export async function resolve(spec, ctx, next) {
  try {
    return await next(spec, ctx);
  } catch (e) {
    if (e.code !== 'ERR_MODULE_NOT_FOUND' || !ctx.parentURL || !ctx.parentURL.includes('/frontend/js/')) throw e;
    const wanted = new URL(spec, ctx.parentURL);
    const rel = wanted.pathname.split('/frontend/js/')[1];
    const stub = new URL('./stubs-a/' + rel, import.meta.url);
    if (!rel || !fs.existsSync(stub)) throw e;
    return { url: stub.href, shortCircuit: true };
  }
}
