-- +goose Up
-- Operators filter the journal by event type and state together; this index serves that page
-- and its count from the index alone (the page's ids come with it) instead of filtering every
-- event of the time range.
CREATE INDEX IF NOT EXISTS events_event_type_event_state_stamp_idx
    ON public.events (event_type, event_state, stamp) INCLUDE (id);
