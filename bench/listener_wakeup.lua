-- wrk: POST /wakeup with a dispatch message like the dispatcher's.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"dispatcher_url":"http://10.0.0.2:18081","event":"dispatch","intent":"fix the flaky test","issue":42,"repo":"o/r","title":"Flaky test","user":"alice"}'
